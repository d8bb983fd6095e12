// tessel as a CI job scripts it: one tree, and a table of invocations with the exit status,
// what each prints on either stream, and the members of its --json object.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <unistd.h>

#include <sstream>

#include "tessel_fixture.h"

namespace {

using toolstest::ToolRun;

// One row for check(), which fills in the placeholders, runs tessel with args and compares. The
// status must be equal, while out and err need only occur in their stream, so an empty string
// accepts whatever was printed and "-" is the way to demand silence. With an empty json list the
// output is not parsed.
struct Invocation {
  std::vector<std::string> args;  // {dist}, {tmp}, {product} and {beta} stand for the tree's
  int status;
  std::string out;                                        // what standard output holds; "-" for nothing at all
  std::string err;                                        // what standard error holds; "-" for nothing at all
  std::vector<std::pair<std::string, std::string>> json;  // "products.0.channel" -> its value
};

// The member at a dotted path ("releases.0.version"), as text.
std::string member(const Json::Value& root, const std::string& path) {
  // The const operator[] yields a null value for a key or index that is not there and adds nothing
  // to root, so a missing step carries on to the end as null.
  const Json::Value* v = &root;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '.');) {
    // A segment that starts with a digit is an array index, any other a key: "products.0.channel"
    // looks up products, then element 0, then channel.
    v = !part.empty() && std::isdigit(static_cast<unsigned char>(part[0])) != 0
            ? &(*v)[static_cast<Json::ArrayIndex>(std::stoul(part))]
            : &(*v)[part];
  }
  if (v->isNull()) return "(absent)";
  if (v->isString()) return v->asString();
  Json::StreamWriterBuilder compact;
  // Without indentation the value comes out on one line, so a row can expect 6003, true or [] as
  // plain text.
  compact["indentation"] = "";
  return Json::writeString(compact, *v);
}

class TesselInvocation : public toolstest::Tessel {
 protected:
  // The base goes first, as it makes the release folder filled here. The table's numbers follow
  // from this content: 3 files of 3000 + 3000 + 3 = 6003 bytes, but 2 contents of 3003 bytes,
  // since lib/a and lib/copy are the same.
  void SetUp() override {
    Tessel::SetUp();
    folder("release/lib");
    testsupport::writeFile(at("release/lib/a"), std::string(3000, 'a'));
    testsupport::writeFile(at("release/lib/copy"), std::string(3000, 'a'));
    testsupport::writeFile(at("release/b"), "bee");
    ASSERT_EQ(::symlink("lib/a", at("release/link").toUnixyPath().c_str()), 0);
    manifestUrl_ = release("release", {"--quiet"});
    ASSERT_EQ(publish(manifestUrl_, "1").status, 0);
    // One release manifest under three channels, so verify counts 1 release manifest and 3 product
    // manifests. The list command finds beta unasked but needs --channel to name qa.
    ASSERT_EQ(publish(manifestUrl_, "2-beta", {"--channel", "beta"}).status, 0);
    ASSERT_EQ(publish(manifestUrl_, "3-qa", {"--channel", "qa"}).status, 0);
  }

  // Runs the rows in order on the one tree, so a row sees what those before it changed. A mismatch
  // lets the table go on; output that does not parse where JSON is expected ends it there.
  void check(const std::vector<Invocation>& table) {
    const auto fill = [&](std::string text) {
      const std::pair<std::string, std::string> names[] = {
          {"{dist}", dist().toUnixyPath()}, {"{tmp}", dir_.str()}, {"{product}", toolstest::productUrl}};
      for (const auto& [name, value] : names) {
        // The search goes on after the inserted value, so a value that held its own placeholder
        // would not be filled again without end.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
          text.replace(at, name.size(), value);
        }
      }
      return text;
    };
    for (const Invocation& row : table) {
      std::vector<std::string> args;
      std::string shown;
      for (const std::string& a : row.args) {
        args.push_back(fill(a));
        shown += " " + a;
      }
      const ToolRun run = tessel(args);
      EXPECT_EQ(run.status, row.status) << shown << "\n" << run.out << run.err;
      for (const auto& [text, expected] : {std::pair{run.out, fill(row.out)}, std::pair{run.err, fill(row.err)}}) {
        if (expected == "-") {
          EXPECT_EQ(text, "") << shown;
        } else {
          EXPECT_NE(text.find(expected), std::string::npos)
              << shown << "\nwanted: " << expected << "\nout: " << run.out << "\nerr: " << run.err;
        }
      }
      if (row.json.empty()) continue;
      Json::Value root;
      std::istringstream in(run.out);
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) << shown << "\n" << run.out;
      for (const auto& [path, expected] : row.json)
        EXPECT_EQ(member(root, path), fill(expected)) << shown << " " << path;
    }
  }

  std::string manifestUrl_;
};

// The first rows repeat what SetUp released, hence 0 stored. From publish on, the rows change the
// tree and depend on their order: the key must be made before sign uses it, and the last verify
// checks what publish, prune, gc and sign left.
TEST_F(TesselInvocation, EachCommandsStatusTextAndJson) {
  // The manifest is named after its SHA-1, so the 40 characters after the last slash are the
  // digest without ".json".
  const std::string sha1 = manifestUrl_.substr(manifestUrl_.rfind('/') + 1, 40);
  // The + 1 drops the slash after the base, which leaves the path within the tree, as list prints
  // it.
  const std::string productPath = toolstest::productUrl.substr(toolstest::base.size() + 1);
  folder("bad");
  testsupport::writeFile(at("bad/name\xff"), "x");
  // clang-format off
  check({
      // release: the line, or one object; every problem as text, nothing on standard error when quiet.
      {{"release", "{tmp}/release", "--out", "{dist}", "--base-url", toolstest::base, "--quiet"}, 0,
       manifestUrl_ + " " + sha1 + " ", "-", {}},
      {{"release", "{tmp}/release", "--out", "{dist}", "--base-url", toolstest::base, "--json", "--quiet"}, 0, "", "-",
       {{"manifest.url", manifestUrl_}, {"manifest.sha1", sha1}, {"files", "3"}, {"folders", "1"}, {"links", "1"},
        {"bytes", "6003"}, {"contents", "2"}, {"contentBytes", "3003"}, {"stored", "0"}, {"problems", "[]"}}},
      {{"release", "{tmp}/release", "--out", "{dist}", "--base-url", toolstest::base}, 0, manifestUrl_,
       "3 files (6.0 kB), 2 contents (3.0 kB): 0 stored", {}},
      {{"release", "{tmp}/bad", "--out", "{tmp}/other", "--base-url", toolstest::base, "--json"}, 1, "",
       "tessel release: name\\xff has a name that is not UTF-8\ntessel release: 1 problem; nothing was written",
       {{"manifest", "(absent)"}, {"problems.0", "name\\xff has a name that is not UTF-8"}}},
      {{"release", "{tmp}/release", "--out", "/proc/nope", "--base-url", toolstest::base}, 1, "-",
       "cannot make the folder /proc/nope: No such file or directory", {}},
      // list: channels by name, or said to be unnamed; one object.
      {{"list", "{dist}", "--product-url", "{product}"}, 0, "release channel: {product}\n", "-", {}},
      {{"list", "{dist}", "--product-url", "{product}"}, 0, "channel beta: " + toolstest::base + "/v1/products/launcher/",
       "-", {}},
      {{"list", "{dist}", "--product-url", "{product}"}, 0, "a channel not named here (give its name with --channel)",
       "-", {}},
      {{"list", "{dist}", "--product-url", "{product}", "--channel", "qa", "--json"}, 0, "", "-",
       {{"products.0.channel", "release"}, {"products.0.url", "{product}"}, {"products.0.path", productPath},
        {"products.0.valid", "true"}, {"products.0.releases.0.component", "launcher-core"},
        {"products.0.releases.0.version", "1"}, {"products.0.releases.0.files", "3"},
        {"products.0.releases.0.size", "6003"}, {"products.0.releases.0.manifest", manifestUrl_},
        {"products.1.channel", "beta"}, {"products.1.releases.0.version", "2-beta"}, {"products.2.channel", "qa"},
        {"problems", "[]"}}},
      {{"list", "{dist}"}, 1, "-",
       "no product manifest at https://tessel.blockvale.invalid/v1/products/launcher/", {}},
      {{"list", "{dist}"}, 1, "-", "(it has " + productPath + "); give --product-url", {}},
      // verify: quiet prints problems only; one object.
      {{"verify", "{dist}", "--product-url", "{product}", "--quiet"}, 0, "-", "-", {}},
      {{"verify", "{dist}", "--product-url", "{product}", "--json", "--quiet"}, 0, "", "-",
       {{"releaseManifests", "1"}, {"productManifests", "3"}, {"filesChecked", "4"}, {"problems", "[]"},
        {"orphans", "[]"}}},
      // Commands that change the tree say nothing but their result when quiet.
      {{"publish", "{dist}", "--component", "jre-x64", "--version", "17", "--manifest", manifestUrl_, "--product-url",
        "{product}", "--quiet"},
       0, "{product}\n", "-", {}},
      {{"prune", "{dist}", "--keep", "1", "--product-url", "{product}", "--quiet"}, 0, "-", "-", {}},
      {{"gc", "{dist}", "--quiet"}, 0, "-", "-", {}},
      {{"keygen", "{tmp}/studio.key", "--quiet"}, 0, "\n", "-", {}},
      {{"sign", "{dist}", "--sign-key", "{tmp}/studio.key", "--quiet"}, 0, "-", "-", {}},
      {{"verify", "{dist}", "--product-url", "{product}", "--json", "--quiet"}, 0, "", "-", {{"problems", "[]"}}},
  });
  // clang-format on
}

// The progress line on a terminal counts what it says: the files and the folder's bytes
// while hashing, each content once while storing, and the files verify checks.
TEST_F(TesselInvocation, ProgressOnATerminalCountsWhatItSays) {
  if (testsupport::runCommand({"script", "--version"}).status != 0) GTEST_SKIP() << "script(1) makes the terminal";
  // script runs the command on a pseudo-terminal and copies what it shows to its own output;
  // /dev/null takes the recording.
  const auto onTerminal = [&](const std::string& command) {
    return testsupport::runCommand({"script", "-qec", command, "/dev/null"}).output;
  };
  // A new output folder, because dist holds both contents already. Hashing counts 3 files and 6003
  // bytes, storing 2 contents and 3003 bytes.
  const std::string release = onTerminal(std::string(TESSEL_TOOL) + " release " + at("release").toUnixyPath() +
                                         " --out " + (dir_ / "fresh").toUnixyPath() + " --base-url " + toolstest::base);
  EXPECT_NE(release.find("hashing 0 of 3 files, 0.0 of 6.0 kB"), std::string::npos) << release;
  EXPECT_NE(release.find("storing 0 of 2 contents, 0.0 of 3.0 kB"), std::string::npos) << release;
  const std::string verify = onTerminal(std::string(TESSEL_TOOL) + " verify " + dist().toUnixyPath() +
                                        " --product-url " + toolstest::productUrl);
  // The release manifest, two raw copies and an LZMA copy.
  EXPECT_NE(verify.find("checking 0 of 4 files"), std::string::npos) << verify;
  // A carriage return, then the terminal sequence that clears to the end of the line, so that a
  // new state overwrites the last one.
  EXPECT_NE(verify.find("\r\x1b[K"), std::string::npos) << "drawn in place";
}

}  // namespace
