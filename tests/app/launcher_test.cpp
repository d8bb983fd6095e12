// The bundle's programs as the player meets them, run as processes of their own against
// a release server: what they say when they cannot go on, what they leave for the next
// start, and what they do with the options that end a run at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "app/launcher_main.h"
#include "child_process.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "fs/posix_filesystem.h"
#include "http_fixture.h"
#include "installed_bundle.h"
#include "release_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using engine::UpdateEntry;
using testsupport::ChildProcess;
using testsupport::Player;
using testsupport::serviceDownUrl;

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Gives each test a fresh installation, a player with nothing installed and a release server. A
// test first arranges the server and the player's components, then calls run as often as it needs;
// successive runs share the player's folders, so later ones see what earlier ones left.
class LauncherTest : public ::testing::Test {
 protected:
  // What one finished process leaves behind. An empty status means it was still running when the
  // wait ended, so comparing with optional<int>(1) also fails on a hang.
  struct Run {
    std::optional<int> status;
    std::string output;
    std::string errors;
  };

  // The launcher (or, with `program`, another file of the bundle), to its end.
  Run run(const std::vector<std::string>& arguments, const std::string& manifestUrl,
          const std::string& program = std::string(), const testsupport::Environment& changes = {}) {
    std::vector<std::string> argv{program.empty() ? bundle.launcher() : program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testsupport::Environment environment = player.environment(manifestUrl, std::nullopt);
    // Applied after the player's own values, so a test can replace one of them, as the
    // untrusted-certificate row does with CURL_CA_BUNDLE.
    for (const auto& [name, value] : changes) environment[name] = value;
    ChildProcess child(argv, environment, dir.str());
    // The wait comes before both reads, so the texts are taken once the process has ended and not
    // halfway through its run.
    Run r{child.wait(60s), "", ""};
    r.output = child.output();
    r.errors = child.errors();
    return r;
  }
  std::string updater() const {
    return (bundle.bundle() / "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater").toUnixyPath();
  }

  // Members are built in this order and destroyed in reverse, so the folder exists before the
  // bundle and player are laid out in it and goes away after them.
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
  for (const Row& r :
       {Row{"--repair", false}, Row{"--REPAIR", false}, Row{"--repair=yes", false}, Row{"--Repairing", false},
        Row{"-repair", true}, Row{"x--repair", true}, Row{"--skipUpdate", true}, Row{"--workDir=/x", true}}) {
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

// A first start that cannot have the product manifest has nothing to start: the player is
// told why, in the terminal form here (the desktop form is the desktop tests').
TEST_F(LauncherTest, AFirstStartWithoutTheServiceSaysWhy) {
  testsupport::HttpFixture untrusted(true);
  untrusted.on("/linux.json",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  struct Row {
    const char* name;
    std::string manifestUrl;
    testsupport::Environment environment;
    std::string cause;
  };
  for (
      const Row& r :
      {Row{"service down", serviceDownUrl(), {}, "Could not reach the Blockvale download service (connection refused)"},
       Row{"untrusted certificate",
           untrusted.url("/linux.json"),
           {{"CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt"}},
           "The download service's certificate is not trusted. Check that this computer's date and time are right and, "
           "behind a proxy that inspects secure connections, that the proxy's certificate is installed "
           "(or named by CURL_CA_BUNDLE)"}}) {
    SCOPED_TRACE(r.name);
    const Run first = run({}, r.manifestUrl, "", r.environment);
    EXPECT_EQ(first.status, std::optional<int>(1));
    EXPECT_NE(first.errors.find("Blockvale Launcher: Unable to download Blockvale. Please try again later.\n\n" +
                                r.cause + ".\n\nHelp: " + BuildConfig.helpUrl + "\n"),
              std::string::npos)
        << first.errors;
  }
}

TEST_F(LauncherTest, AFailedUpdateStartsTheCompleteInstalledVersion) {
  player.installComponents("0.9", "17");
  testsupport::publishBrokenCore(server);
  const Run r = run({"--keep-me"}, server.productManifestUrl());
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.errors;
  EXPECT_NE(
      r.errors.find("Blockvale Launcher: The Blockvale launcher could not be updated; starting the installed version."
                    "\n\nThe server sent a damaged file."),
      std::string::npos)
      << r.errors;
  EXPECT_NE(r.output.find("demo core: argument 1: --keep-me"), std::string::npos) << r.output;
  EXPECT_EQ(testsupport::readFile(player.game() / "launcher/.version"), "0.9");  // still the installed one
  EXPECT_NE(player.log().find("The update failed; the installed version starts."), std::string::npos);
}

TEST_F(LauncherTest, AFailedUpdateWithNothingInstalledEndsTheRun) {
  testsupport::publishBrokenCore(server);
  const Run r = run({}, server.productManifestUrl());
  EXPECT_EQ(r.status, std::optional<int>(1)) << r.errors;
  // The launcher core is the game launcher, not the bootstrap ("Native Launcher").
  EXPECT_NE(r.errors.find("Blockvale Launcher: Unable to update the Blockvale Game Launcher\n"), std::string::npos)
      << r.errors;
  EXPECT_EQ(r.output.find("demo core:"), std::string::npos);
}

// --version, --help and -h answer on standard output and end the run: nothing is decided
// or updated, no log or folder is made. Among other options too.
TEST_F(LauncherTest, VersionAndHelpAnswerAndDoNothingElse) {
  testsupport::publishBrokenCore(server);
  const std::vector<std::string> options{"--workDir",  "--tmpDir", "--skipUpdate", "--repair", "--launcherComponentDir",
                                         "-h, --help", "--version"};
  for (const std::string& program : {bundle.launcher(), updater()}) {
    const std::string name = program == updater() ? "nativeUpdater" : "blockvale-launcher";
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--version"}, {"--help"}, {"-h"}, {"--skipUpdate", "--help", "--workDir=/nowhere"}}) {
      SCOPED_TRACE(name + " " + arguments.front());
      const Run r = run(arguments, server.productManifestUrl(), program);
      EXPECT_EQ(r.status, std::optional<int>(0)) << r.errors;
      EXPECT_EQ(r.errors, "");
      if (arguments.front() == "--version") {
        EXPECT_EQ(r.output, name + " " + BuildConfig.version + "\ncommit " + BuildConfig.commitId + "\nbuilt " +
                                BuildConfig.buildTime + "\n");
        continue;
      }
      EXPECT_TRUE(r.output.starts_with("Usage: " + name + " ")) << r.output;
      for (const std::string& option : options) {
        EXPECT_NE(r.output.find("\n  " + option), std::string::npos) << option << " in\n" << r.output;
      }
      std::istringstream lines(r.output);
      for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
  }
  EXPECT_EQ(server.http.received().size(), 0u);  // nothing decided, nothing updated
  std::error_code ec;
  EXPECT_FALSE(brelin::filesystem::posix_filesystem().exists(player.game(), ec)) << "no log, no folders";
}

// Three runs are needed: the first creates both logs, the second replaces only the launcher's, and
// the third runs the updater again and so moves its log aside.
TEST_F(LauncherTest, ThePreviousRunsLogIsKeptBesideTheNewOne) {
  testsupport::publishBrokenCore(server);
  const Run first = run({}, server.productManifestUrl());
  ASSERT_EQ(first.status, std::optional<int>(1)) << first.errors;
  const std::string firstLauncherLog = player.log();
  const std::string firstUpdaterLog = player.log("updater_log.txt");
  // These two are assertions because the comparisons below would prove nothing if the first logs
  // were empty or came from another failure.
  ASSERT_NE(firstLauncherLog.find("Updater failed for some reason"), std::string::npos) << firstLauncherLog;
  ASSERT_NE(firstUpdaterLog.find("Updating common component failed!"), std::string::npos) << firstUpdaterLog;

  // Skipping the update keeps the updater from starting, so only the launcher's log may change
  // here.
  const Run second = run({"--skipUpdate"}, server.productManifestUrl());
  EXPECT_EQ(second.status, std::optional<int>(1)) << second.errors;  // nothing installed to start
  EXPECT_EQ(player.log("launcher_log.previous.txt"), firstLauncherLog);
  EXPECT_NE(player.log(), firstLauncherLog);
  EXPECT_NE(player.log().find("update ignored because of command line options"), std::string::npos) << player.log();
  // The updater did not run the second time: its logs are as the first run left them.
  EXPECT_EQ(player.log("updater_log.txt"), firstUpdaterLog);

  // The second run left the updater's log alone, so the one set aside now is still that of the
  // first run.
  run({}, server.productManifestUrl());
  EXPECT_EQ(player.log("updater_log.previous.txt"), firstUpdaterLog);
}

// Logs are kept per start: a start that updates and relaunches writes one launcher log (the
// relaunched instance adds to it) and one updater log, and the start before keeps its own
// beside them, so the log of a failed start survives the retry that mends it.
TEST_F(LauncherTest, AFailedStartsLogsSurviveTheRetryThatUpdatesAndRelaunches) {
  testsupport::publishBrokenCore(server);
  const Run failed = run({}, server.productManifestUrl());
  ASSERT_EQ(failed.status, std::optional<int>(1)) << failed.errors;
  const std::string failedLog = player.log();
  const std::string failedUpdaterLog = player.log("updater_log.txt");
  ASSERT_NE(failedLog.find("Updater failed for some reason"), std::string::npos) << failedLog;

  testsupport::publishWorkingComponents(server, "2");
  const Run retry = run({}, server.productManifestUrl());
  ASSERT_EQ(retry.status, std::optional<int>(0)) << retry.errors;
  ASSERT_TRUE(player.awaitLog("Launcher ended with")) << player.log();  // the relaunched instance
  const std::string log = player.log();
  for (const char* line : {"We need to update - starting the updater.",
                           "Bootstrap is relaunching because of an update.", "Running launcher!"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Both instances of the retry, each starting with its version line.
  EXPECT_EQ(countOf(log, "] Running launcher bootstrap (version "), 2) << log;
  EXPECT_EQ(player.log("launcher_log.previous.txt"), failedLog);
  EXPECT_EQ(player.log("updater_log.previous.txt"), failedUpdaterLog);
  EXPECT_NE(player.log("updater_log.txt").find("Tessel update succeeded"), std::string::npos);
}

// Every line is in the log file when the statement that wrote it ends: a launcher core that
// crashes, aborts or ends the process at once leaves the log with the bootstrap's last line
// ("Running launcher!") and the core's own, written through the log it was handed.
TEST_F(LauncherTest, EveryLineIsInTheLogWhateverEndsTheProcess) {
  player.installComponents("1", "17");
  for (const char* crash : {"segv", "abort", "exit"}) {
    SCOPED_TRACE(crash);
    for (int start = 0; start < 20; ++start) {
      const Run r = run({}, serviceDownUrl(), "", {{"BLOCKVALE_DEMO_CRASH", crash}});
      // A crash is killed by its signal, or ended by a sanitizer that reports it.
      if (std::string(crash) == "exit") {
        ASSERT_EQ(r.status, std::optional<int>(3)) << r.errors;
      } else {
        ASSERT_TRUE(r.status && *r.status != 0) << r.errors;
      }
      const std::string log = player.log();
      const std::size_t running = log.rfind("] Running launcher!\n");
      ASSERT_NE(running, std::string::npos) << "start " << start << ":\n" << log;
      const std::string after = log.substr(log.find('\n', running) + 1);
      EXPECT_TRUE(after.ends_with("] demo core: received the bootstrap's log\n")) << after;
      EXPECT_EQ(countOf(after, "\n"), 1) << after;
    }
  }
}

// A launcher core damaged in place, its time put back (cut short, zeroed, or with bytes
// overwritten), fails to load once; the start after it repairs it and starts it, without
// --repair.
TEST_F(LauncherTest, ACoreDamagedInPlaceIsRepairedWithinTwoStarts) {
  testsupport::publishWorkingComponents(server, "2");
  ASSERT_EQ(run({}, server.productManifestUrl()).status, std::optional<int>(0));
  ASSERT_TRUE(player.awaitLog("Launcher ended with"));
  const brelin::filesystem::path core = player.game() / "launcher/liblauncher.so";
  const std::string intact = testsupport::readFile(core);
  struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> of;
  } damages[] = {
      {"bytes overwritten", [](std::string b) { return b.replace(0, 4, "XXXX"); }},
      {"cut short", [](const std::string& b) { return b.substr(0, 256); }},
      {"zeroed", [](const std::string& b) { return std::string(b.size(), '\0'); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    struct stat before {};
    ASSERT_EQ(::stat(core.toUnixyPath().c_str(), &before), 0);
    testsupport::writeFile(core, d.of(intact));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, core.toUnixyPath().c_str(), times, 0), 0);

    const Run failed = run({}, server.productManifestUrl());
    EXPECT_EQ(failed.status, std::optional<int>(1)) << failed.errors;
    EXPECT_NE(failed.errors.find("Couldn't load launcher core from"), std::string::npos) << failed.errors;
    const Run repaired = run({}, server.productManifestUrl());
    EXPECT_EQ(repaired.status, std::optional<int>(0)) << repaired.errors;
    ASSERT_TRUE(player.awaitLog("Launcher ended with")) << player.log();
    EXPECT_TRUE(testsupport::readFile(core) == intact);
  }
}

// A published bootstrap that cannot be installed (its content answers 404) keeps nobody from
// playing: with the launcher core and the runtime complete, the start says why and runs them.
TEST_F(LauncherTest, ABootstrapThatCannotBeUpdatedStartsTheInstalledVersion) {
  player.installComponents("2", "17");
  const UpdateEntry b =
      server.publish("next", {{testsupport::ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "next", true}});
  server.answer("/blobs/" + testsupport::releaseSha1("next"),
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const UpdateEntry c = server.publish("2", {{testsupport::ReleaseItem::File, "liblauncher.so", "unused", false}});
  const UpdateEntry j = server.publish("17", {{testsupport::ReleaseItem::File, "bin/java", "unused", true}});
  server.setProductManifest("{\"launcher-bootstrap\": " + testsupport::productRelease("9999", b) +
                            ", \"launcher-core\": " + testsupport::productRelease("2", c) +
                            ", \"jre-x64\": " + testsupport::productRelease("17", j) + "}");
  const Run r = run({}, server.productManifestUrl());
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.errors;
  EXPECT_NE(r.errors.find("The launcher bootstrap could not be updated; starting the installed version."),
            std::string::npos)
      << r.errors;
  EXPECT_NE(r.output.find("demo core: launcher type"), std::string::npos) << r.output;
}

// A bootstrap update whose new launcher cannot start (the release holds an empty one): the
// launcher that ran the update says so and starts the installed versions itself.
TEST_F(LauncherTest, AnUpdatedLauncherThatCannotStartLetsThisOneStartTheInstalledVersion) {
  player.installComponents("2", "17");
  const std::string programs = testsupport::readFile(brelin::filesystem::path::fromUnixyPath(updater()));
  const UpdateEntry b =
      server.publish("next", {{testsupport::ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "", true},
                              {testsupport::ReleaseItem::File,
                               "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater", programs, true}});
  server.setProductManifest("{\"launcher-bootstrap\": " + testsupport::productRelease("9999", b) + "}");
  const Run r = run({}, server.productManifestUrl());
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.errors;
  EXPECT_NE(player.log().find("The updated launcher could not be started; this one starts the installed version."),
            std::string::npos)
      << player.log();
  EXPECT_NE(r.output.find("demo core: launcher type"), std::string::npos) << r.output;
}

// A bundle whose own programs cannot run is never silent. Its updater emptied, made not
// executable or replaced by a program of another build: the start says so, repairs the
// bundle from the published release, and starts again (and updates, when something is out of
// date). With no release to repair from, it says so and starts the installed versions, or
// ends with status 1 when they are not complete.
TEST_F(LauncherTest, ADamagedBundleSaysSoAndIsRepaired) {
  const brelin::filesystem::path updaterFile = brelin::filesystem::path::fromUnixyPath(updater());
  const std::string intact = testsupport::readFile(updaterFile);
  struct Row {
    const char* name;
    std::function<void()> damage;
    std::string problem;
    bool outOfDate;  // the core: the updater's build is asked only when it is to run
  } rows[] = {
      {"empty", [&] { testsupport::writeFile(updaterFile, ""); }, "nativeUpdater: it is empty", false},
      {"not executable", [&] { ::chmod(updaterFile.toUnixyPath().c_str(), 0644); },
       "nativeUpdater: it is not executable", false},
      {"another build",
       [&] { std::filesystem::copy_file("/bin/true", updater(), std::filesystem::copy_options::overwrite_existing); },
       "nativeUpdater: it is not of this build", true},
  };
  player.installComponents("1", "17");
  int core = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::publishWorkingComponents(server, std::to_string(row.outOfDate ? ++core : core));
    row.damage();
    const Run r = run({}, server.productManifestUrl());
    EXPECT_EQ(r.status, std::optional<int>(0)) << r.errors;
    ASSERT_TRUE(player.awaitLog("Launcher ended with")) << player.log();
    EXPECT_NE(player.log().find("The launcher's own programs cannot run (" + row.problem), std::string::npos)
        << player.log();
    EXPECT_TRUE(testsupport::readFile(updaterFile) == intact);
    EXPECT_EQ(testsupport::readFile(player.game() / "launcher/.version"), std::to_string(core));
  }

  // Nothing to repair from: the installed versions start, or the run fails; either way the
  // player is told.
  testsupport::publishWorkingComponents(server, std::to_string(core), false);
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "nothing installed");
    if (!installed) std::filesystem::remove_all((player.game() / "launcher").toUnixyPath());
    testsupport::writeFile(updaterFile, "");
    const Run r = run({}, server.productManifestUrl());
    EXPECT_EQ(r.status, std::optional<int>(installed ? 0 : 1)) << r.errors;
    EXPECT_NE(
        r.errors.find("The Blockvale launcher is damaged (nativeUpdater: it is empty) and could not be repaired" +
                      std::string(installed ? "; starting the installed version." : ". Please install it again.")),
        std::string::npos)
        << r.errors;
    EXPECT_EQ(r.output.find("demo core: launcher type") != std::string::npos, installed) << r.output;
  }
}

}  // namespace
