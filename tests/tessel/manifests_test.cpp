/*
 * Tests the reading of product and release manifests, the choice of a release from a list and the
 * making of channel URLs. The fixture calls tessel::init() before each test and captures the log,
 * where the problems of a document are expected as lines, while the readers return an empty
 * optional. The selection test builds lists from pairs of group and progress and knows the chosen
 * release by its position, which serves as its version name.
 */
#include "tessel/manifests.h"

#include <gtest/gtest.h>

#include "codec/sha1.h"
#include "log_capture.h"

namespace {

using tessel::Release;
using tessel::SelectionStrategy;

class ManifestsTest : public ::testing::Test {
 protected:
  ManifestsTest() { tessel::init(); }
  testsupport::LogCapture log;
};

// One complete release, one empty list and one release with nothing but a version name, so a
// single text covers full, absent and defaulted data.
const char* productManifest = R"({
  "launcher-core": [
    {"availability": {"group": 3, "progress": 100},
     "manifest": {"sha1": "0123456789abcdef0123456789abcdef01234567", "size": 120, "url": "https://cdn/core.json"},
     "version": {"name": "1.2.3", "released": "2026-12-01T10:00:00Z"}}
  ],
  "jre-x64": [],
  "launcher-bootstrap": [{"version": {"name": "796"}}]
})";

TEST_F(ManifestsTest, ReadsAProductManifest) {
  const auto product = tessel::readProductManifest(productManifest);
  ASSERT_TRUE(product.has_value());
  ASSERT_EQ(product->at("launcher-core").size(), 1u);
  const Release& r = product->at("launcher-core")[0];
  EXPECT_EQ(r.availability.group, 3u);
  EXPECT_EQ(r.availability.progress, 100);
  EXPECT_EQ(r.manifest.url, "https://cdn/core.json");
  EXPECT_EQ(r.manifest.size, 120u);
  EXPECT_EQ(r.version.name, "1.2.3");
  EXPECT_EQ(product->at("launcher-bootstrap")[0].availability.progress, 0);  // missing keys take defaults
  // An empty list gives a null pointer, so callers have to check before they use the result.
  EXPECT_EQ(tessel::selectSuitableRelease(product->at("jre-x64"), SelectionStrategy::Snapshots, 0), nullptr);
  EXPECT_TRUE(log.lines().empty());

  const tessel::product model = tessel::product::fromTesselManifestContents(productManifest);
  EXPECT_TRUE(model.valid);
  // The count is of components, so the one with an empty list is included.
  EXPECT_EQ(model.releases.size(), 3u);
  EXPECT_FALSE(tessel::product::fromTesselManifestContents("").valid);
  EXPECT_FALSE(tessel::product::fromTesselManifestContents("{").valid);
}

TEST_F(ManifestsTest, RejectsADocumentWithAnyProblemAndLogsEachOne) {
  const auto bad = tessel::readReleaseManifest(R"({"files": {"bin/java": {"type": "socket", "colour": 1,
                                                 "downloads": {"raw": {"size": -4}}}}})");
  EXPECT_FALSE(bad.has_value());
  ASSERT_EQ(log.lines().size(), 3u);
  for (const std::string& line : log.lines()) {
    EXPECT_NE(line.find("] Error parsing manifest: ProductManifest.json.files[bin/java]"), std::string::npos) << line;
  }
  // Reading goes on after the first problem, and the lines come in key order (colour, downloads,
  // type), although the text has type first.
  EXPECT_TRUE(log.lines()[0].ends_with(".colour: Unknown key")) << log.lines()[0];
  EXPECT_TRUE(log.lines()[1].ends_with(".downloads[raw].size: Value out of range")) << log.lines()[1];
  EXPECT_TRUE(log.lines()[2].ends_with(".type: Invalid enum value")) << log.lines()[2];

  log.clear();
  // A key given twice in one object is an error too, logged once.
  EXPECT_FALSE(tessel::readProductManifest(R"({"x": [{"version": {"name": "a"}}], "x": []})").has_value());
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(tessel::readProductManifest(R"(["not", "an", "object"])").has_value());
  // The group is unsigned, so -1 is out of range; below, 3000000000 is more than 2147483647, the
  // largest 32-bit int.
  EXPECT_FALSE(tessel::readProductManifest(R"({"x": [{"availability": {"group": -1}}]})").has_value());
  EXPECT_FALSE(tessel::readProductManifest(R"({"x": [{"availability": {"progress": 3000000000}}]})").has_value());
}

TEST_F(ManifestsTest, SourceTypesIgnoreCase) {
  const auto m =
      tessel::readReleaseManifest(R"({"files": {"lib": {"type": "directory"}, "l": {"type": "LINK", "target": "x"}}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->files.at("lib").type, tessel::SourceType::Directory);
  EXPECT_EQ(m->files.at("l").type, tessel::SourceType::Link);
  // Only letter case is forgiven: one extra letter makes the type unknown and the document
  // invalid.
  EXPECT_FALSE(tessel::readReleaseManifest(R"({"files": {"lib": {"type": "Directorys"}}})").has_value());
}

std::vector<Release> releases(std::initializer_list<std::pair<unsigned, int>> groupAndProgress) {
  std::vector<Release> out;
  int n = 0;
  for (const auto& [group, progress] : groupAndProgress) {
    Release r;
    r.availability.group = group;
    r.availability.progress = progress;
    // The name is the index in the list, "0" for the first, which the table's last column refers
    // to.
    r.version.name = std::to_string(n++);
    out.push_back(r);
  }
  return out;
}

TEST_F(ManifestsTest, SelectionStrategies) {
  struct Row {
    std::vector<Release> list;
    SelectionStrategy strategy;
    unsigned clientGroup;
    const char* chosen;
  };
  // Stable versions want a complete release, even one behind an incomplete one, and Snapshots
  // takes the first even at progress 0. The experiment rows fit one rule: a release is offered
  // when (group xor client group) modulo 100 is below its progress. With group 0 and progress 30,
  // client 29 gets it and client 30 goes on to the next.
  const auto S = SelectionStrategy::StableVersions;
  const auto N = SelectionStrategy::Snapshots;
  const auto C = SelectionStrategy::ControlledExperiment;
  for (const Row& r : {
           Row{releases({{0, 50}, {0, 100}, {0, 0}}), S, 0, "1"},
           Row{releases({{0, 50}, {0, 0}}), S, 0, "1"},    // none complete: the last
           Row{releases({{0, -1}, {0, 100}}), S, 0, "0"},  // negative reads as complete
           Row{releases({{0, 0}, {0, 100}}), N, 0, "0"}, Row{releases({{7, 1}}), C, 7, "0"},
           Row{releases({{7, 0}, {7, 100}}), C, 7, "1"}, Row{releases({{0, 30}, {0, 100}}), C, 29, "0"},
           Row{releases({{0, 30}, {0, 100}}), C, 30, "1"},
           Row{releases({{0, 30}, {0, 100}}), C, 129, "0"},  // residue 29
           Row{releases({{50, 30}, {0, 100}}), C, 60, "0"},  // 50 xor 60 = 14
           Row{releases({{0, 30}, {0, 0}}), C, 99, "1"},     // none offered: the last
       }) {
    const Release* chosen = tessel::selectSuitableRelease(r.list, r.strategy, r.clientGroup);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->version.name, r.chosen) << static_cast<int>(r.strategy) << " group " << r.clientGroup;
  }
  EXPECT_EQ(tessel::selectSuitableRelease({}, S, 0), nullptr);
}

TEST_F(ManifestsTest, ChannelUrls) {
  // The last folder, "def", is replaced by the SHA-1 of product, file name without extension and
  // channel, joined with underscores; the rest of the URL stays.
  EXPECT_EQ(tessel::getManifestUrlForChannel("launcher", "https://x/abc/def/name.json", "beta"),
            "https://x/abc/" + sha1("launcher_name_beta") + "/name.json");
  const std::string base =
      "https://tessel.blockvale.invalid/v1/products/launcher/6e1fd41e0c5ad1ce3a6ab7e0b69bd7e3a8f9ff2a/linux.json";
  EXPECT_EQ(tessel::getManifestUrlForChannel("launcher", base, "snapshot"),
            "https://tessel.blockvale.invalid/v1/products/launcher/" + sha1("launcher_linux_snapshot") + "/linux.json");
}

}  // namespace
