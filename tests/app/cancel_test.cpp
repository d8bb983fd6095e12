// The player stops an update from the terminal with Ctrl-C, as from the window's Cancel (the
// desktop tests'): the update ends, the installed version stays whole and starts when it is
// complete; otherwise the run ends saying why. The terminal is a real one (a pseudo-terminal):
// the launcher and its updater both get the SIGINT a Ctrl-C makes, and what they draw is read
// back as the screen shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/build_config.h"
#include "installed_bundle.h"
#include "release_server.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TerminalSession;

class TerminalTest : public ::testing::Test {
 protected:
  std::unique_ptr<TerminalSession> start() {
    auto session = std::make_unique<TerminalSession>(std::vector<std::string>{bundle.launcher()},
                                                     player.environment(server.productManifestUrl(), std::nullopt));
    EXPECT_TRUE(session->started());
    return session;
  }
  // Waits until the updater asks for the held content.
  bool downloading(const std::string& sha1) const {
    for (int i = 0; i < 3000 && server.requestsFor(sha1) == 0; ++i) std::this_thread::sleep_for(10ms);
    return server.requestsFor(sha1) > 0;
  }
  std::string screenText(const TerminalSession& session) const {
    std::string text;
    for (const std::string& line : session.screen()) text += line + "\n";
    return text;
  }

  testsupport::TempDir dir;
  testsupport::InstalledBundle bundle{dir / "installed"};
  testsupport::Player player{dir / "player"};
  testsupport::ReleaseServer server;
};

TEST_F(TerminalTest, CtrlCStopsTheUpdateAndTheInstalledVersionStarts) {
  player.installComponents("0.9", "17");
  const std::string core = testsupport::publishComponents(server, "1.0", "17");
  server.hold(core);
  const auto launcher = start();
  ASSERT_TRUE(downloading(core)) << launcher->output();
  launcher->type("\x03");
  EXPECT_EQ(launcher->wait(60s), std::optional<int>(0)) << screenText(*launcher);
  server.letGo();
  EXPECT_NE(launcher->output().find("demo core: launcher type blockvale"), std::string::npos) << screenText(*launcher);
  EXPECT_EQ(testsupport::readFile(player.game() / "launcher/.version"), "0.9");
  EXPECT_NE(player.log("updater_log.txt").find("was cancelled"), std::string::npos);
  // The player asked: no message box, no error report.
  EXPECT_EQ(launcher->output().find("Blockvale Launcher: "), std::string::npos) << screenText(*launcher);
  EXPECT_EQ(player.log("updater_log.txt").find("Updating common component failed!"), std::string::npos);
}

TEST_F(TerminalTest, CtrlCWithNothingInstalledEndsTheRunSayingWhy) {
  const std::string core = testsupport::publishComponents(server, "1.0", "17");
  server.hold(core);
  const auto launcher = start();
  ASSERT_TRUE(downloading(core)) << launcher->output();
  launcher->type("\x03");
  EXPECT_EQ(launcher->wait(60s), std::optional<int>(1)) << screenText(*launcher);
  server.letGo();
  EXPECT_NE(screenText(*launcher).find("Blockvale Launcher: The update was cancelled, so Blockvale cannot start yet: "
                                       "the Blockvale launcher is not installed."),
            std::string::npos)
      << screenText(*launcher);
  EXPECT_EQ(launcher->output().find("demo core:"), std::string::npos);
}

// The product manifest in use and the "OK" of every update are lines of their own, never
// written into the progress line drawn in place.
TEST_F(TerminalTest, TheProgressLineKeepsToItself) {
  testsupport::publishComponents(server, "1.0", "17");
  const auto launcher = start();
  EXPECT_EQ(launcher->wait(60s), std::optional<int>(0)) << screenText(*launcher);
  const std::vector<std::string> screen = launcher->screen();
  int oks = 0;
  int urls = 0;
  for (const std::string& line : screen) {
    if (line.find("OK") != std::string::npos) {
      EXPECT_EQ(line, "OK");
      ++oks;
    }
    if (line.find(server.productManifestUrl()) != std::string::npos) {
      EXPECT_EQ(line, server.productManifestUrl());
      ++urls;
    }
  }
  EXPECT_EQ(oks, 2) << screenText(*launcher);   // the launcher core and the runtime
  EXPECT_GE(urls, 2) << screenText(*launcher);  // the launcher's question, the updater's, the relaunch's
  EXPECT_NE(launcher->output().find("demo core: launcher type blockvale"), std::string::npos) << screenText(*launcher);
}

}  // namespace
