// What the update tests share: a release server, a net queue, settings of a run in a
// temporary folder, and the log lines of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "fake_install.h"
#include "fs/posix_filesystem.h"
#include "log_capture.h"
#include "net/curl_wrap.h"
#include "release_server.h"
#include "temp_dir.h"
#include "tessel/manifests.h"

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(brelin::net::initialize());
    tessel::init();
  }
  // A real bundle: the entry's executable where the bundle holds it.
  UpdateTest() {
    std::error_code ec;
    fs.recursive_mkdir(mainExecutable().parent_path(), ec);
    testsupport::writeFile(mainExecutable(), "bootstrap");
  }
  brelin::filesystem::path mainExecutable() const { return install.applicationDir() / "MacOS/blockvale-launcher"; }
  // The arguments the entry of that bundle gives its updater.
  std::vector<std::string> arguments(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(),
                 {"--nativeExecutable", mainExecutable().toUnixyPath(), "--workDir", (dir / "game").toUnixyPath()});
    return install.arguments(extra);
  }
  bool logged(const std::string& part) const { return log.contains(part); }
  int countLogged(const std::string& part) const { return log.count(part); }

  testsupport::FakeInstall install;
  const testsupport::TempDir& dir = install.dir;
  brelin::filesystem::posix_filesystem fs;
  testsupport::ReleaseServer server;
  testsupport::LogCapture log;
};
