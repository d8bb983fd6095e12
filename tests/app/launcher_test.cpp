// The bundle's programs as the player meets them, run as processes of their own against
// a release server: what they say when they cannot go on, what they leave for the next
// start, and what they do with the options that end a run at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/launcher_main.h"
#include "child_process.h"
#include "config/settings.h"
#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "installed_bundle.h"
#include "release_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Player;
using testsupport::ReleaseItem;

class LauncherTest : public ::testing::Test {
 protected:
  struct Run {
    std::optional<int> status;
    std::string output;
    std::string errors;
  };

  // The launcher (or, with `program`, another file of the bundle), to its end.
  Run run(const std::vector<std::string>& arguments, const std::string& manifestUrl,
          const std::string& program = std::string()) {
    std::vector<std::string> argv{program.empty() ? bundle.launcher() : program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv, player.environment(manifestUrl, std::nullopt), dir.str());
    Run r{child.wait(60s), "", ""};
    r.output = child.output();
    r.errors = child.errors();
    return r;
  }
  std::string updater() const {
    return (bundle.bundle() / "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater").toUnixyPath();
  }
  // A launcher-core release that can never be installed (its manifest does not match).
  void publishBrokenCore() {
    const UpdateEntry b = server.publish("b", {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "x", true}});
    UpdateEntry c = server.publish("c1", {{ReleaseItem::File, "liblauncher.so", "core", false}});
    c.releaseManifestSha1 = std::string(40, 'e');
    using testsupport::productRelease;
    server.setProductManifest("{\"launcher-bootstrap\": " + productRelease(BuildConfig.version, b) +
                              ", \"launcher-core\": " + productRelease("1", c) + "}");
  }

  testsupport::TempDir dir;
  testsupport::InstalledBundle bundle{dir / "installed"};
  Player player{dir / "player"};
  testsupport::ReleaseServer server;
};

TEST(Relaunch, LeavesOutEveryArgumentReadAsTheRepair) {
  struct Row {
    const char* argument;
    bool kept;
  };
  for (const Row& r : {Row{"--repair", false}, Row{"--REPAIR", false}, Row{"--repair=yes", false},
                       Row{"--Repairing", false}, Row{"-repair", true}, Row{"x--repair", true},
                       Row{"--skipUpdate", true}, Row{"--workDir=/x", true}}) {
    std::string program = "/b/Blockvale.app/Contents/MacOS/blockvale-launcher";
    std::string argument = r.argument;
    std::string other = "--lockDir=/l";
    char* argv[] = {program.data(), argument.data(), other.data()};
    const std::list<std::string> expected =
        r.kept ? std::list<std::string>{r.argument, "--lockDir=/l"} : std::list<std::string>{"--lockDir=/l"};
    EXPECT_EQ(relaunchArguments(3, argv), expected) << r.argument;
    EXPECT_EQ(Settings::isRepairOption(r.argument), !r.kept) << r.argument;
  }
}

TEST_F(LauncherTest, VersionPrintsTheBuildAndDoesNothingElse) {
  publishBrokenCore();
  for (const std::string& program : {bundle.launcher(), updater()}) {
    SCOPED_TRACE(program);
    const Run r = run({"--version"}, server.productManifestUrl(), program);
    EXPECT_EQ(r.status, std::optional<int>(0)) << r.errors;
    const std::string name = program == updater() ? "nativeUpdater" : "blockvale-launcher";
    EXPECT_EQ(r.output, name + " " + BuildConfig.version + "\ncommit " + BuildConfig.commitId + "\nbuilt " +
                            BuildConfig.buildTime + "\n");
  }
  EXPECT_EQ(server.http.received().size(), 0u);  // nothing decided, nothing updated
  std::error_code ec;
  EXPECT_FALSE(brelin::filesystem::posix_filesystem().exists(player.game(), ec)) << "no log, no folders";
}

TEST_F(LauncherTest, ThePreviousRunsLogIsKeptBesideTheNewOne) {
  publishBrokenCore();
  const Run first = run({}, server.productManifestUrl());
  ASSERT_EQ(first.status, std::optional<int>(1)) << first.errors;
  const std::string firstLauncherLog = player.log();
  const std::string firstUpdaterLog = player.log("updater_log.txt");
  ASSERT_NE(firstLauncherLog.find("Updater failed for some reason"), std::string::npos) << firstLauncherLog;
  ASSERT_NE(firstUpdaterLog.find("Updating common component failed!"), std::string::npos) << firstUpdaterLog;

  const Run second = run({"--skipUpdate"}, server.productManifestUrl());
  EXPECT_EQ(second.status, std::optional<int>(1)) << second.errors;  // nothing installed to start
  EXPECT_EQ(player.log("launcher_log.previous.txt"), firstLauncherLog);
  EXPECT_NE(player.log(), firstLauncherLog);
  EXPECT_NE(player.log().find("update ignored because of command line options"), std::string::npos) << player.log();
  // The updater did not run the second time: its logs are as the first run left them.
  EXPECT_EQ(player.log("updater_log.txt"), firstUpdaterLog);

  run({}, server.productManifestUrl());
  EXPECT_EQ(player.log("updater_log.previous.txt"), firstUpdaterLog);
}

}  // namespace
