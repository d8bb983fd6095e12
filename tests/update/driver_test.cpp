#include "app/driver.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "config/build_config.h"
#include "fs/file_lock.h"
#include "tessel/sha1_cacher.h"
#include "tree_snapshot.h"
#include "update/update_lock.h"
#include "update_fixture.h"

namespace {

using engine::UpdateEntry;
using update::waitingForAnotherLauncherText;

using testsupport::ReleaseItem;

class RecordingWindow : public Window {
 public:
  void setProgress(double) override { record("progress"); }
  void setTitle(std::string t) override { record("title " + t); }
  void setStatus(std::string s) override { record("status " + s); }
  void show() override { record("show"); }
  void setIndeterminate(bool b) override { record(b ? "indeterminate" : "determinate"); }
  void setTransferred(std::int64_t done, std::int64_t total) override {
    record("transferred " + std::to_string(done) + " of " + std::to_string(total));
  }
  void setCancelHandler(std::function<void()> cancel) override {
    record(cancel ? "cancel offered" : "cancel withdrawn");
    std::lock_guard lock(mutex_);
    cancel_ = std::move(cancel);
  }
  // The player presses Cancel; false when it is not offered.
  bool cancel() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = cancel_;
    }
    if (handler) handler();
    return handler != nullptr;
  }

  // Keeps just the calls that mark a task's start, so the order of tasks can be compared exactly
  // whatever progress, status and transfer calls fall between them.
  std::vector<std::string> titlesAndShows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c == "show" || c.rfind("title ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<void()> cancel_;
};

class DriverTest : public UpdateTest {
 protected:
  struct Run {
    int code;
    std::string err;
  };
  Run run(std::vector<std::string> a) {
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = commonMain(queue, &window, a, server.productManifestUrl());
    Run r{code, testing::internal::GetCapturedStderr()};
    testing::internal::GetCapturedStdout();
    return r;
  }
  void publishAll(const std::string& bootstrapVersion, const std::string& coreVersion, const std::string& jreVersion,
                  bool breakRuntime = false) {
    const UpdateEntry b = server.publish(
        "b" + bootstrapVersion, {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "new bootstrap", true}});
    const UpdateEntry c =
        server.publish("c" + coreVersion, {{ReleaseItem::File, "liblauncher.so", "core " + coreVersion, false}});
    UpdateEntry j = server.publish("j" + jreVersion, {{ReleaseItem::File, "bin/java", "java " + jreVersion, true}});
    if (breakRuntime) j.releaseManifestSha1 = std::string(40, 'e');
    using testsupport::productRelease;
    server.setProductManifest("{\"launcher-bootstrap\": " + productRelease(bootstrapVersion, b) +
                              ", \"launcher-core\": " + productRelease(coreVersion, c) +
                              ", \"jre-x64\": " + productRelease(jreVersion, j) + "}");
  }
  // The game folder made anew, holding the launcher core "1" and the runtime "17" when
  // `installed`, else nothing.
  void freshGame(bool installed) {
    std::error_code ec;
    fs.recursive_remove(dir / "game", ec);
    if (!installed) return;
    install("game/launcher", "1");
    install("game/runtime/jre-x64", "17");
  }
  void install(const char* folder, const std::string& version) {
    std::error_code ec;
    fs.recursive_mkdir(dir / folder, ec);
    testsupport::writeFile(dir / folder / ".version", version);
  }
  RecordingWindow window;
};

TEST_F(DriverTest, AllCurrentTouchesNoWindow) {
  // Published at the running build's own version, the bootstrap is current without anything being
  // planted for it.
  publishAll(BuildConfig.version, "1", "17");
  install("game/launcher", "1");
  install("game/runtime/jre-x64", "17");
  EXPECT_EQ(run(arguments()).code, 0);
  EXPECT_TRUE(window.calls().empty());
}

TEST_F(DriverTest, UpdatesTheLauncherCoreAndTheRuntime) {
  publishAll(BuildConfig.version, "2", "18");
  EXPECT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(window.titlesAndShows(), (std::vector<std::string>{"show", "title Updating Blockvale launcher...", "show",
                                                               "title Updating Java runtime..."}));
  const auto calls = window.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"show", "progress", "title Updating Blockvale launcher...", "status "}));
  EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), "2");
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/.version"), "18");
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/bin/java"), "java 18");

  // Each task's window is given the bytes of its downloads, up to all of them.
  std::vector<std::string> lastFigures;
  for (const std::string& c : calls) {
    if (c == "show") lastFigures.emplace_back();
    if (c.starts_with("transferred ")) lastFigures.back() = c;
  }
  EXPECT_EQ(lastFigures,
            (std::vector<std::string>{"transferred 6 of 6", "transferred 7 of 7"}));  // "core 2", "java 18"
}

// Run as "nobody": what another user of the machine may put in the shared temporary
// folder ahead of the player (root): the launcher's folder open to all, and root's per-user
// one as a link.   arg: FOLDER
int plantTemporaryFolders(const std::string& folder) {
  ::umask(0);
  if (::mkdir((folder + "/BlockvaleLauncher").c_str(), 0777) != 0) return 1;
  return ::symlink("/nowhere", (folder + "/BlockvaleLauncher-0").c_str());
}

// Another user cannot keep the player from updating through the shared temporary folder:
// downloads are staged in the player's own cache folder.
TEST_F(DriverTest, TheSharedTemporaryFolderCannotKeepAnUpdateFromRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.str().c_str(), 0755);
  ::chmod((dir / "tmp").toUnixyPath().c_str(), 01777);
  ASSERT_EQ(testsupport::runUnprivileged(plantTemporaryFolders, (dir / "tmp").toUnixyPath()), 0);
  publishAll(BuildConfig.version, "2", "18");
  EXPECT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/.version"), "18");
  EXPECT_TRUE(std::filesystem::is_empty((dir / "tmp/BlockvaleLauncher").toUnixyPath()));
}

// The player cancels while the launcher core downloads: the update stops, the installed
// versions stay and start when they are complete (no message: the player asked), the runtime
// is not updated after it; with nothing installed the run ends saying why.
TEST_F(DriverTest, CancelStartsTheCompleteInstalledVersionsOrEndsTheRun) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "nothing installed");
    freshGame(installed);
    std::error_code ec;
    publishAll(BuildConfig.version, "2", "18");
    const std::string core = testsupport::releaseSha1("core 2");
    server.hold(core);
    const int before = server.requestsFor(core);
    std::future<Run> running = std::async(std::launch::async, [this] { return run(arguments()); });
    for (int i = 0; i < 3000 && server.requestsFor(core) == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(server.requestsFor(core), before);
    EXPECT_TRUE(window.cancel());  // while it downloads
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Run r = running.get();
    server.letGo();
    EXPECT_EQ(server.requestsFor(testsupport::releaseSha1("java 18")), 0);
    const auto calls = window.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "cancel withdrawn");
    EXPECT_FALSE(window.cancel());
    if (installed) {
      EXPECT_EQ(r.code, updateFailedInstalledKept);
      EXPECT_EQ(r.err.find("Blockvale Launcher:"), std::string::npos) << r.err;
      EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), "1");
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("Blockvale Launcher: The update was cancelled, so Blockvale cannot start yet: the Blockvale "
                           "launcher is not installed. Start Blockvale again to finish the update; what was downloaded "
                           "is kept.\n\nHelp: "),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(fs.exists(dir / "game/launcher/.version", ec));
    }
  }
}

// The version an update replaced stays beside its folder for the next start, which clears
// it while it asks the service; the launcher core's goes before the runtime updates in the
// same run, which needs the room.
TEST_F(DriverTest, AReplacedVersionGoesAtTheNextStart) {
  // Lists the names in a folder that start with the prefix. The dot ending the prefixes used below
  // matters: "launcher." matches what was left beside the component but not the folder "launcher"
  // itself.
  const auto beside = [this](const char* folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator((dir / folder).toUnixyPath())) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
    }
    return out;
  };
  publishAll(BuildConfig.version, "1", "17");
  ASSERT_EQ(run(arguments()).code, 0);
  publishAll(BuildConfig.version, "2", "18");
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), "2");
  EXPECT_EQ(beside("game", "launcher."), std::vector<std::string>{});
  const auto left = beside("game/runtime", "jre-x64.");
  // Has to stop the test on failure, since left[0] is read next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime" / left[0] / ".version"), "17");
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/.version"), "18");

  ASSERT_EQ(run(arguments()).code, 0);  // all current: the next start
  EXPECT_EQ(beside("game/runtime", "jre-x64."), std::vector<std::string>{});
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/bin/java"), "java 18");
}

// A version published again with other contents reaches the players who have it, once:
// the release manifest an installed version came from is recorded beside its version file.
TEST_F(DriverTest, AVersionPublishedAgainWithOtherContentsIsInstalledOnce) {
  const auto publishCore = [&](const std::string& content, bool lzma) {
    const UpdateEntry b = server.publish("b", {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "b", true}});
    const UpdateEntry c = server.publish("c1", {{ReleaseItem::File, "liblauncher.so", content, false}}, lzma);
    const UpdateEntry j = server.publish("j17", {{ReleaseItem::File, "bin/java", "java", true}});
    using testsupport::productRelease;
    server.setProductManifest("{\"launcher-bootstrap\": " + productRelease(BuildConfig.version, b) +
                              ", \"launcher-core\": " + productRelease("1", c) +
                              ", \"jre-x64\": " + productRelease("17", j) + "}");
    return c.releaseManifestSha1;
  };
  const auto recorded = [&] { return testsupport::readFile(dir / "game/launcher/.release-manifest"); };
  const std::string first = publishCore("core, as first published", false);
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(recorded(), first);
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/.release-manifest").size(), 40u);

  const std::string again = publishCore("core, published again", false);
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_TRUE(logged("Version 1 of launcher-core was published again with other contents; we should install them."));
  EXPECT_EQ(testsupport::readFile(dir / "game/launcher/liblauncher.so"), "core, published again");
  EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), "1");
  EXPECT_EQ(recorded(), again);

  // The same files under another release manifest (an LZMA copy offered besides): nothing
  // is fetched, the record follows, and the next start has nothing to do.
  const std::string sameFiles = publishCore("core, published again", true);
  ASSERT_NE(sameFiles, again);
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(recorded(), sameFiles);
  const std::size_t shown = window.calls().size();
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(window.calls().size(), shown);
}

TEST_F(DriverTest, ARuntimeFailureAfterALauncherSuccess) {
  publishAll(BuildConfig.version, "2", "18", true);
  const Run r = run(arguments());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Blockvale Launcher: Unable to update the Blockvale Runtime Environment\n\n"
                       "The server sent a damaged file.\n\nHelp: " +
                       BuildConfig.helpUrl + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), "2");  // the launcher's update stays
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "game/runtime/jre-x64/.version", ec));
}

TEST_F(DriverTest, AFailureWithCompleteInstalledVersionsLetsThemStart) {
  publishAll(BuildConfig.version, "2", "18", true);
  // With versions 1 and 17 in place the same broken runtime no longer ends in code 1: the exit
  // code says that the installed versions can be started, and the message is a short notice in
  // place of the full error.
  install("game/launcher", "1");
  install("game/runtime/jre-x64", "17");
  const Run r = run(arguments());
  EXPECT_EQ(r.code, updateFailedInstalledKept);
  EXPECT_NE(r.err.find("Blockvale Launcher: The Java runtime could not be updated; starting the installed version.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::readFile(dir / "game/runtime/jre-x64/.version"), "17");
  EXPECT_TRUE(logged("Updating common component failed!"));  // still reported
}

TEST_F(DriverTest, FolderProblemsAreShownAndEndTheRun) {
  testsupport::writeFile(dir / "afile", "x");
  Run r = run({"/x/blockvale-launcher", "--nativeStartupPath", (dir / "app/Blockvale.app/Contents").toUnixyPath(),
               "--workDir", (dir / "afile/game").toUnixyPath()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Blockvale Launcher: Cannot start Blockvale in"), std::string::npos) << r.err;
  r = run({"/x/blockvale-launcher", "--nativeStartupPath", (dir / "missing/Contents").toUnixyPath(), "--workDir",
           (dir / "game").toUnixyPath()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Blockvale Launcher: Cannot access application directory"), std::string::npos) << r.err;
  EXPECT_TRUE(window.calls().empty());
  // Each reported failure is one error line in the log.
  for (const char* event : {"] Invalid start directory!", "] Could not access application directory."}) {
    EXPECT_EQ(countLogged(event), 1) << event;
  }
}

// A folder named on the command line reaches standard error, the log and the message box
// with its control characters escaped.
TEST_F(DriverTest, ACommandLineValueCannotSendTheTerminalCommands) {
  testsupport::writeFile(dir / "afile", "x");
  // Holds a sequence that sets a terminal's title, ended by the bell character, then one that
  // clears the screen, then a line break. The path lies below a regular file, so the run fails and
  // has to report it.
  const std::string hostile = "x\x1b]0;PWNED\x07\x1b[2J\ny";
  const Run r = run({"/x/blockvale-launcher", "--nativeStartupPath", (dir / "app/Blockvale.app/Contents").toUnixyPath(),
                     "--workDir", (dir / "afile" / hostile).toUnixyPath()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("x\\x1b]0;PWNED\\x07\\x1b[2J\\ny"), std::string::npos) << r.err;
  // Standard error is searched for the escape character alone, because its messages have line
  // breaks of their own. A log line may contain none of the three.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_TRUE(logged("x\\x1b]0;PWNED\\x07\\x1b[2J\\ny"));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find_first_of("\x1b\n\x07"), std::string::npos) << line;
}

TEST_F(DriverTest, TheBootstrapUpdatesItsBundle) {
  // A bootstrap version other than the running build's makes the bootstrap the first task, and
  // here also the last one of the run.
  publishAll("9999", "2", "18");
  EXPECT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(testsupport::readFile(dir / "app/Blockvale.app/Contents/MacOS/blockvale-launcher"), "new bootstrap");
  // The new build takes over after the relaunch: the other components wait for it.
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "game/launcher/.version", ec));
  EXPECT_EQ(window.titlesAndShows(), (std::vector<std::string>{"show", "title Updating launcher bootstrap..."}));
}

// A bootstrap release that cannot be installed (its content is not on the server) never
// keeps a player out: with the launcher core and the runtime complete, the player is told
// why and they start (the entry starts them on this status); with nothing installed, the run
// fails as before.
TEST_F(DriverTest, ABootstrapThatCannotBeUpdatedLetsTheInstalledVersionsStart) {
  publishAll("9999", "2", "18");
  server.answer("/blobs/" + testsupport::releaseSha1("new bootstrap"),
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "core and runtime installed" : "nothing installed");
    freshGame(installed);
    std::error_code ec;
    const Run r = run(arguments());
    EXPECT_EQ(r.code, installed ? updateFailedInstalledKept : 1);
    const std::string why = "\n\nThe download server 127.0.0.1 answered with HTTP status 404 Not Found.";
    EXPECT_NE(r.err.find(installed ? "Blockvale Launcher: The launcher bootstrap could not be updated; starting the "
                                     "installed version." +
                                         why
                                   : "Blockvale Launcher: Unable to update the Blockvale Native Launcher" + why),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(logged("Updating bootstrap failed!"));
    EXPECT_EQ(testsupport::readFile(dir / "app/Blockvale.app/Contents/MacOS/blockvale-launcher"), "bootstrap");
    EXPECT_FALSE(fs.exists(dir / "game/launcher/liblauncher.so", ec));  // nothing else is updated
  }
}

// A component whose version file is gone is hashed whole, its SHA-1 cache not believed: the
// cache cannot see a file damaged without its inode showing it (here: a cache that says the
// damaged bytes are right), and that is what a start that failed, and removed the version
// files, may have met.
TEST_F(DriverTest, AComponentWithoutItsVersionFileIsHashedWhole) {
  publishAll(BuildConfig.version, "2", "18");
  ASSERT_EQ(run(arguments()).code, 0);
  const auto core = dir / "game/launcher/liblauncher.so";
  testsupport::writeFile(core, "CORE 2");
  {
    Sha1Cacher cache(fs, dir / "game/.launcher.sha1");
    std::error_code ec;
    cache.remember(brelin::filesystem::path::fromUnixyPath("liblauncher.so"), testsupport::releaseSha1("core 2"),
                   fs.symlink_details(core, ec));
  }
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(testsupport::readFile(core), "CORE 2");  // current: nothing is looked at
  std::error_code ec;
  ASSERT_TRUE(fs.remove(dir / "game/launcher/.version", ec));
  ASSERT_EQ(run(arguments()).code, 0);
  EXPECT_EQ(testsupport::readFile(core), "core 2");
  EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), "2");
  EXPECT_TRUE(logged("No installed version of launcher-core is recorded: every file is hashed, as a repair does."));
}

TEST_F(DriverTest, ARepairOfTheRunningBuildGoesOnWithTheOtherComponents) {
  publishAll(BuildConfig.version, "2", "18");
  // Everything is already at the published version, so it is --repair alone that makes all three
  // tasks run. The bootstrap's version equals the running build's, so no relaunch has to come
  // before the other two.
  install("game/launcher", "2");
  install("game/runtime/jre-x64", "18");
  EXPECT_EQ(run(arguments({"--repair"})).code, 0);
  EXPECT_EQ(window.titlesAndShows(), (std::vector<std::string>{"show", "title Updating launcher bootstrap...", "show",
                                                               "title Updating Blockvale launcher...", "show",
                                                               "title Updating Java runtime..."}));
}

TEST_F(DriverTest, OutsideABundleTheBootstrapIsNotUpdated) {
  publishAll("9999", "2", "18");
  std::error_code ec;
  fs.recursive_mkdir(dir / "loose/bin", ec);
  testsupport::writeFile(dir / "loose/bin/neighbour", "not ours");
  const Run r = run({"/x/blockvale-launcher", "--nativeStartupPath", (dir / "loose/bin").toUnixyPath(), "--workDir",
                     (dir / "game").toUnixyPath()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Blockvale Launcher: Unable to update the Blockvale Native Launcher\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(logged("The bootstrap is not inside an application bundle"));
  EXPECT_EQ(snapshot((dir / "loose").toUnixyPath()).size(), 2u);  // bin and its one file, untouched
  EXPECT_EQ(server.requestsFor("manifest-b"), 0);
}

// A copy of a bundle's Contents in a home folder does not make the home folder a bundle:
// the bootstrap update is refused and nothing of the player's is touched.
TEST_F(DriverTest, AHomeFolderHoldingContentsIsNoBundle) {
  publishAll("9999", "2", "18");
  std::error_code ec;
  fs.recursive_mkdir(dir / "home/Contents/MacOS", ec);
  fs.recursive_mkdir(dir / "home/Documents", ec);
  testsupport::writeFile(dir / "home/Contents/MacOS/blockvale-launcher", "bootstrap");
  testsupport::writeFile(dir / "home/Documents/letter.txt", "Dear ...");
  const Tree before = snapshot((dir / "home").toUnixyPath());
  const Run r =
      run({"/x/blockvale-launcher", "--nativeStartupPath", (dir / "home/Contents").toUnixyPath(), "--nativeExecutable",
           (dir / "home/Contents/MacOS/blockvale-launcher").toUnixyPath(), "--workDir", (dir / "game").toUnixyPath()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(logged("The bootstrap is not inside an application bundle"));
  EXPECT_EQ(snapshot((dir / "home").toUnixyPath()), before);
  EXPECT_EQ(server.requestsFor("manifest-b"), 0);
}

// While another launcher holds the game folder, the updater waits and says so; then it
// decides from what is installed by then, here that nothing is left to do.
TEST_F(DriverTest, WaitsForAnotherLauncherThenDecidesAfresh) {
  publishAll(BuildConfig.version, "2", "18");
  std::error_code ec;
  fs.recursive_mkdir(dir / "game", ec);
  auto other = brelin::filesystem::FileLock::acquire(fs, dir / "game/update.lock", {}, ec);
  ASSERT_TRUE(other.has_value());
  std::promise<int> code;
  std::thread updater([&] {
    brelin::net::NetQueue queue;
    std::vector<std::string> a = arguments();
    code.set_value(commonMain(queue, &window, a, server.productManifestUrl()));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string waiting = std::string("status ") + waitingForAnotherLauncherText;
  const auto saysItWaits = [&](const std::vector<std::string>& calls) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(waiting); });
  };
  while (std::chrono::steady_clock::now() < deadline && !saysItWaits(window.calls())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The other launcher installs both components meanwhile, then lets go.
  install("game/launcher", "2");
  install("game/runtime/jre-x64", "18");
  other.reset();
  updater.join();
  EXPECT_EQ(code.get_future().get(), 0);
  EXPECT_TRUE(saysItWaits(window.calls()));
  EXPECT_EQ(server.requestsFor("manifest-c"), 0);  // nothing was updated twice
  EXPECT_EQ(server.requestsFor("manifest-j"), 0);
}

}  // namespace
