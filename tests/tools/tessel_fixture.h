// The fixture of the tests that run tessel as a release engineer does: a folder of the
// test's own with a release folder in it, and the commands run on a tree there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tessel/manifests.h"
#include "tool_run.h"

namespace toolstest {

using brelin::filesystem::path;

class Tessel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tessel::init();
    folder("scratch");
    folder("release");
  }

  void folder(const std::string& relative, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir((dir_ / relative).toUnixyPath().c_str(), mode), 0) << relative;
  }
  path at(const std::string& relative) const { return dir_ / relative; }

  ToolRun tessel(const std::vector<std::string>& args) {
    ToolRun run = toolstest::runTool(TESSEL_TOOL, args, at("scratch").toUnixyPath());
    printed_.push_back(run.out + run.err);
    return run;
  }
  // "tessel release" of a folder into DIST; returns the manifest URL, or fails the test.
  std::string release(const std::string& folderName, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "release", at(folderName).toUnixyPath(), "--out", dist().toUnixyPath(), "--base-url", toolstest::base};
    args.insert(args.end(), more.begin(), more.end());
    const ToolRun run = tessel(args);
    EXPECT_EQ(run.status, 0) << run.err;
    lastRelease_ = run;
    return run.out.substr(0, run.out.find(' '));
  }
  ToolRun publish(const std::string& manifestUrl, const std::string& version,
                  const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "publish", dist().toUnixyPath(), "--component", "launcher-core", "--version",
        version,   "--manifest",         manifestUrl,   "--product-url", toolstest::productUrl};
    args.insert(args.end(), more.begin(), more.end());
    return tessel(args);
  }
  ToolRun verify() { return tessel({"verify", dist().toUnixyPath(), "--product-url", toolstest::productUrl}); }

  path dist() const { return at("dist"); }
  path productFile() const {
    return dist() / "v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json";
  }
  tessel::ReleaseManifest manifestAt(const std::string& url) {
    const auto m = tessel::readReleaseManifest(testsupport::readFile(dist() / url.substr(url.find("/manifests/") + 1)));
    EXPECT_TRUE(m) << url;
    return m.value_or(tessel::ReleaseManifest{});
  }
  std::string blob(const tessel::Downloadable& d) {
    return testsupport::readFile(dist() / d.url.substr(d.url.find("/blobs/") + 1));
  }

  testsupport::TempDir dir_;
  ToolRun lastRelease_;
  std::vector<std::string> printed_;  // what every run printed, on both streams
};

}  // namespace toolstest
