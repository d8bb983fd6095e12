// What the update tests share: a release server, a net queue, settings of a run in a
// temporary folder, and the log lines of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "environment.h"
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
  UpdateTest() {
    env.set("XDG_DATA_HOME", (dir / "data").toUnixyPath());
    env.set("TMPDIR", (dir / "tmp").toUnixyPath());
    std::error_code ec;
    fs.recursive_mkdir(dir / "app/Blockvale.app/Contents/MacOS", ec);
    testsupport::writeFile(dir / "app/Blockvale.app/Contents/MacOS/blockvale-launcher", "bootstrap");
    fs.recursive_mkdir(dir / "tmp", ec);
  }

  // The arguments the entry of the bundle in app/ gives its updater.
  std::vector<std::string> arguments(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"/x/blockvale-launcher", "--nativeStartupPath",
                               (dir / "app/Blockvale.app/Contents").toUnixyPath(), "--nativeExecutable",
                               (dir / "app/Blockvale.app/Contents/MacOS/blockvale-launcher").toUnixyPath(), "--workDir",
                               (dir / "game").toUnixyPath()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  bool logged(const std::string& part) const { return log.contains(part); }
  int countLogged(const std::string& part) const { return log.count(part); }

  testsupport::TempDir dir;
  testsupport::ScopedEnvironment env;
  brelin::filesystem::posix_filesystem fs;
  testsupport::ReleaseServer server;
  testsupport::LogCapture log;
};
