// tessel's chunked copies as a release engineer meets them: written beside the release,
// read back as the launcher reads them, reused by a republish, checked by verify and kept
// or collected by gc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "chunks/chunk_codec.h"
#include "chunks/chunk_index.h"
#include "codec/sha1.h"
#include "lzma_streams.h"
#include "tessel/manifests.h"
#include "tool_run.h"

namespace {

using brelin::filesystem::path;
using toolstest::exists;

class ChunkedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    tessel::init();
    for (const char* f : {"scratch", "release"}) ASSERT_EQ(::mkdir((dir_ / f).toUnixyPath().c_str(), 0755), 0);
  }
  path at(const std::string& relative) const { return dir_ / relative; }
  path blob(const std::string& name) const { return dir_ / "dist/blobs" / name; }

  toolstest::ToolRun tessel(const std::vector<std::string>& args) {
    return toolstest::runTool(TESSEL_TOOL, args, at("scratch").toUnixyPath());
  }
  std::string release(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "release", at("release").toUnixyPath(), "--out", at("dist").toUnixyPath(), "--base-url", toolstest::base};
    args.insert(args.end(), more.begin(), more.end());
    last_ = tessel(args);
    EXPECT_EQ(last_.status, 0) << last_.err;
    return last_.out.substr(0, last_.out.find(' '));
  }
  void publish(const std::string& url) {
    const auto run = tessel({"publish", at("dist").toUnixyPath(), "--component", "launcher-core", "--version", "1",
                             "--manifest", url, "--product-url", toolstest::productUrl});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // How many chunks the last release compressed, from its summary.
  int compressedChunks() const {
    std::smatch m;
    return std::regex_search(last_.err, m, std::regex("\\((\\d+) chunks compressed\\)")) ? std::stoi(m[1]) : -1;
  }
  tessel::ReleaseManifest manifestAt(const std::string& url) {
    const auto m =
        tessel::readReleaseManifest(testsupport::readFile(at("dist") / url.substr(url.find("/manifests/") + 1)));
    EXPECT_TRUE(m);
    return m.value_or(tessel::ReleaseManifest{});
  }

  // The content as the launcher rebuilds it from the index and the chunked copy.
  std::string rebuilt(const std::string& content) {
    const std::string raw = testsupport::readFile(blob(content));
    std::string error;
    const auto index =
        chunks::parseIndex(testsupport::readFile(blob(chunks::indexOf(content))), error, content, raw.size());
    EXPECT_TRUE(index) << error;
    if (!index) return {};
    const std::string object = testsupport::readFile(blob(chunks::chunkedCopyOf(content)));
    EXPECT_EQ(object.size(), index->objectSize);
    std::string out;
    std::string chunk;
    for (const auto& c : index->chunks) {
      EXPECT_TRUE(
          chunks::decompressChunk(std::string_view(object).substr(c.packedOffset, c.packedLength), c.length, chunk));
      EXPECT_EQ(chunks::hashChunk(chunk), c.hash);
      out += chunk;
    }
    return out;
  }

  testsupport::TempDir dir_;
  toolstest::ToolRun last_;
};

TEST_F(ChunkedRelease, LargeContentsGetAChunkedCopyThatRebuildsThem) {
  const std::string big = testsupport::pseudoRandomBytes(1 << 20, 3) + std::string(1 << 20, 'b');
  const std::string small = std::string(100000, 's');
  testsupport::writeFile(at("release/big"), big);
  testsupport::writeFile(at("release/small"), small);
  const auto m = manifestAt(release());
  // The release manifest is what old builds read: it names no new file.
  EXPECT_EQ(m.files.at("big").downloads.size(), 2u);
  EXPECT_EQ(rebuilt(sha1(big)), big);
  EXPECT_FALSE(exists(blob(chunks::indexOf(sha1(small)))));
  EXPECT_FALSE(exists(blob(chunks::chunkedCopyOf(sha1(small)))));
  EXPECT_GT(compressedChunks(), 20);
}

TEST_F(ChunkedRelease, ARepublishCompressesOnlyTheChunksThatChanged) {
  std::string big = testsupport::pseudoRandomBytes(3 << 20, 5);
  testsupport::writeFile(at("release/big"), big);
  release({"--chunks", "instead"});
  big[big.size() / 2] ^= 1;
  testsupport::writeFile(at("release/big"), big);
  const auto m = manifestAt(release({"--chunks", "instead"}));
  EXPECT_GE(compressedChunks(), 1);
  EXPECT_LE(compressedChunks(), 2);
  EXPECT_EQ(rebuilt(sha1(big)), big);
  // Instead of an LZMA copy, not beside it.
  EXPECT_EQ(m.files.at("big").downloads.count("lzma"), 0u);
  // A copy already there is kept as it is.
  release({"--chunks", "instead"});
  EXPECT_EQ(compressedChunks(), 0);
}

TEST_F(ChunkedRelease, NeverMakesNone) {
  testsupport::writeFile(at("release/big"), std::string(1 << 20, 'x'));
  release({"--chunks", "never"});
  EXPECT_FALSE(exists(blob(chunks::indexOf(sha1(std::string(1 << 20, 'x'))))));
}

// A damaged cache entry is not copied into a new release: its chunk is compressed anew.
TEST_F(ChunkedRelease, ADamagedChunkInTheTreeIsNotReused) {
  std::string big = testsupport::pseudoRandomBytes(2 << 20, 9);
  testsupport::writeFile(at("release/big"), big);
  release();
  const std::string first = sha1(big);
  std::string object = testsupport::readFile(blob(chunks::chunkedCopyOf(first)));
  for (std::size_t i = 0; i < object.size(); i += 4096) object[i] ^= 0x5a;
  testsupport::writeFile(blob(chunks::chunkedCopyOf(first)), object);
  big[0] ^= 1;
  testsupport::writeFile(at("release/big"), big);
  release();
  EXPECT_EQ(rebuilt(sha1(big)), big);
}

TEST_F(ChunkedRelease, VerifyChecksChunkedCopiesAndGcKeepsThoseInUse) {
  const std::string big = testsupport::pseudoRandomBytes(1 << 20, 4);
  testsupport::writeFile(at("release/big"), big);
  publish(release());
  const std::string content = sha1(big);
  auto verify = [&] { return tessel({"verify", at("dist").toUnixyPath(), "--product-url", toolstest::productUrl}); };
  const auto sound = verify();
  EXPECT_EQ(sound.status, 0) << sound.out;

  // An orphaned chunked copy (its index gone) is collected; the copies in use are kept.
  testsupport::writeFile(blob(chunks::chunkedCopyOf(std::string(40, 'e'))), "stale");
  const auto gc = tessel({"gc", at("dist").toUnixyPath()});
  EXPECT_EQ(gc.status, 0) << gc.err;
  EXPECT_FALSE(exists(blob(chunks::chunkedCopyOf(std::string(40, 'e')))));
  EXPECT_TRUE(exists(blob(chunks::indexOf(content))));
  EXPECT_TRUE(exists(blob(chunks::chunkedCopyOf(content))));

  const toolstest::Damage damages[] = {
      {"a flipped byte in a frame", chunks::chunkedCopyOf(content), [](std::string& b) { b[b.size() / 2] ^= 1; },
       "does not decode"},
      {"a cut copy", chunks::chunkedCopyOf(content), [](std::string& b) { b.resize(b.size() - 1); }, "bytes, not"},
      {"a damaged index", chunks::indexOf(content), [](std::string& b) { b[70] ^= 1; }, "not a chunk index"},
  };
  for (const toolstest::Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string good = testsupport::readFile(blob(d.file));
    std::string bad = good;
    d.change(bad);
    testsupport::writeFile(blob(d.file), bad);
    const auto run = verify();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(d.problem), std::string::npos) << run.out;
    testsupport::writeFile(blob(d.file), good);
  }
  ASSERT_EQ(::unlink(blob(chunks::chunkedCopyOf(content)).toUnixyPath().c_str()), 0);
  const auto missing = verify();
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("has no chunked copy beside it"), std::string::npos) << missing.out;
}

}  // namespace

// Edges keep a content's LZMA copy, chunked copy and index for a year under names that come
// from the content, not from their own bytes: whenever they are made again (after gc, in
// another tree, or from the chunks another content left in the tree) they must be the same
// bytes, or an edge would pair a new index with an old chunked copy.
TEST_F(ChunkedRelease, CopiesAreMadeAgainByteForByte) {
  std::string large;
  const std::string block = testsupport::pseudoRandomBytes(48 * 1024, 7);
  for (int i = 0; i < 14; ++i) large += block + std::to_string(i);  // compressible, chunked
  testsupport::writeFile(at("release/large"), large);
  release();
  // The next version shares most of its chunks with the first.
  std::string next = large;
  next.replace(300000, 9, "different");
  testsupport::writeFile(at("release/large"), next);
  release();
  const std::string content = sha1(next);
  const std::vector<std::string> copies{content + ".lzma", chunks::chunkedCopyOf(content), chunks::indexOf(content)};
  std::map<std::string, std::string> made;
  for (const std::string& c : copies) {
    ASSERT_TRUE(exists(blob(c))) << c;
    made[c] = testsupport::readFile(blob(c));
  }

  // Made alone in a tree of its own, and again after gc removed them.
  const auto fresh = tessel({"release", at("release").toUnixyPath(), "--out", at("fresh").toUnixyPath(), "--base-url",
                             toolstest::base, "--quiet"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  for (const std::string& c : copies) ASSERT_EQ(::unlink(blob(c).toUnixyPath().c_str()), 0);
  release();
  for (const std::string& c : copies) {
    EXPECT_EQ(testsupport::readFile(at("fresh/blobs") / c), made[c]) << c << " in another tree";
    EXPECT_EQ(testsupport::readFile(blob(c)), made[c]) << c << " made again";
  }
}
