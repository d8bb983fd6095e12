// What the update tests share: a release server, a net queue, settings of a run in a
// temporary folder, and the log lines of the test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "environment.h"
#include "fs/posix_filesystem.h"
#include "log/log_system.h"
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
    fs.recursive_mkdir(dir / "app/Blockvale.app/Contents", ec);
    fs.recursive_mkdir(dir / "tmp", ec);
    logging::setLogHandler([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~UpdateTest() override { logging::setLogHandler([](std::string_view) {}); }

  std::vector<std::string> arguments(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"/x/blockvale-launcher", "--nativeStartupPath",
                               (dir / "app/Blockvale.app/Contents").toUnixyPath(), "--workDir", (dir / "game").toUnixyPath()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int countLogged(const std::string& part) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnvironment env;
  brelin::filesystem::posix_filesystem fs;
  testsupport::ReleaseServer server;
  std::mutex mutex;
  std::vector<std::string> lines;
};
