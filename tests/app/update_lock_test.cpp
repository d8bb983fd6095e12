// The update lock as the player meets it, with the bundle's programs as processes of their own:
// a lock that cannot be had, whatever stands in its place or holds it, never keeps the player
// from the installed game; and two game folders that share one bundle never update it at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "child_process.h"
#include "config/build_config.h"
#include "installed_bundle.h"
#include "release_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using brelin::filesystem::path;
using testsupport::ChildProcess;
using testsupport::Player;

// Waits until `done` holds, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A small tmpfs of its own (root only), unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(const path& at) : at_(at) {
    std::filesystem::create_directories(at.toUnixyPath());
    mounted_ =
        testsupport::runCommand({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", at.toUnixyPath()}).status == 0;
  }
  ~SmallDisk() {
    if (mounted_) testsupport::runCommand({"umount", at_.toUnixyPath()});
  }
  bool mounted() const { return mounted_; }
  bool readOnly() const {
    return testsupport::runCommand({"mount", "-o", "remount,ro", at_.toUnixyPath()}).status == 0;
  }

 private:
  path at_;
  bool mounted_ = false;
};

class UpdateLockTest : public ::testing::Test {
 protected:
  struct Run {
    std::optional<int> status;
    std::string output;
    std::string errors;
  };
  Run launch(const testsupport::Environment& changes = {}) {
    testsupport::Environment environment = player.environment(server.productManifestUrl(), std::nullopt);
    environment["APP_HOST_LOCK_WAIT_MS"] = "1000";
    for (const auto& [name, value] : changes) environment[name] = value;
    ChildProcess child({bundle.launcher()}, environment, dir.str());
    Run r{child.wait(60s), "", ""};
    r.output = child.output();
    r.errors = child.errors();
    return r;
  }
  path lock() const { return player.game() / "update.lock"; }

  testsupport::TempDir dir;
  testsupport::InstalledBundle bundle{dir / "installed"};
  Player player{dir / "player"};
  testsupport::ReleaseServer server;
};

// Whatever makes the lock unusable, with an update published: the installed versions start,
// the player is told which lock and why (never "Unable to update the Native Launcher"), no
// update is tried, and what stands in the lock's place stays as it was.
TEST_F(UpdateLockTest, ALockThatCannotBeHadStartsTheInstalledVersions) {
  testsupport::publishBrokenCore(server);
  struct Row {
    const char* name;
    std::function<bool()> arrange;  // false: cannot be arranged here
    std::string why;
    bool root = false;
    testsupport::Environment environment = {};
  };
  std::optional<ChildProcess> holder;
  std::optional<SmallDisk> disk;
  const std::vector<Row> rows = {
      {"a link", [this] { return ::symlink("elsewhere", lock().toUnixyPath().c_str()) == 0; },
       "cannot be used: it is a link"},
      {"a pipe", [this] { return ::mkfifo(lock().toUnixyPath().c_str(), 0600) == 0; },
       "cannot be used: it is not a regular file"},
      {"a folder", [this] { return ::mkdir(lock().toUnixyPath().c_str(), 0700) == 0; },
       "cannot be used: it is a folder"},
      {"another user's file",
       [this] {
         testsupport::writeFile(lock(), "");
         return ::chown(lock().toUnixyPath().c_str(), 65534, 65534) == 0 &&
                ::chmod(lock().toUnixyPath().c_str(), 0600) == 0;
       },
       "cannot be used: it belongs to another user", true},
      {"a filesystem without locks",
       [] { return true; },
       "cannot be used: the filesystem of the game folder does not lock files",
       false,
       {{"LD_PRELOAD", NO_LOCKS},
        {"ASAN_OPTIONS",
         std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":verify_asan_link_order=0"}}},
      {"a read-only game folder",
       [&] {
         disk.emplace(player.game());
         if (!disk->mounted()) return false;
         player.installComponents("0.9", "17");
         return disk->readOnly();
       },
       "cannot be used: the game folder cannot be written", true},
      {"a holder that never lets go",
       [&] {
         std::filesystem::create_directories((dir / "holder").toUnixyPath());
         holder.emplace(std::vector<std::string>{"/usr/bin/flock", lock().toUnixyPath(), "sleep", "60"},
                        testsupport::Environment{}, (dir / "holder").toUnixyPath());
         return eventually([&] {
           return testsupport::runCommand({"/usr/bin/flock", "-n", lock().toUnixyPath(), "true"}).status != 0;
         });
       },
       "was not given back by the program holding it within 1 second"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    std::filesystem::remove_all(player.game().toUnixyPath(), ec);
    std::filesystem::create_directories(player.game().toUnixyPath());
    player.installComponents("0.9", "17");
    if (r.root && ::geteuid() != 0) continue;
    if (!r.arrange()) {
      std::cout << r.name << ": cannot be arranged here, skipped\n";
      disk.reset();
      continue;
    }
    const auto before = std::filesystem::symlink_status(lock().toUnixyPath()).type();
    const int manifestsBefore = server.requestsFor("manifest-c1");
    const Run run = launch(r.environment);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_NE(run.output.find("demo core: "), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find("Blockvale Launcher: Blockvale could not be updated; starting the installed version.\n\n"
                              "The update lock " +
                              lock().toUnixyPath() + " " + r.why + ".\n\nHelp: "),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(run.errors.find("Unable to update the Blockvale Native Launcher"), std::string::npos);
    EXPECT_EQ(server.requestsFor("manifest-c1"), manifestsBefore);  // no update was tried
    if (before != std::filesystem::file_type::not_found) {
      EXPECT_EQ(std::filesystem::symlink_status(lock().toUnixyPath()).type(), before);
    }
    EXPECT_FALSE(std::filesystem::exists((player.game() / "elsewhere").toUnixyPath()));
    if (holder) holder->kill();
    holder.reset();
    disk.reset();
  }
}

// With nothing installed there is nothing to start: the run fails, saying why.
TEST_F(UpdateLockTest, WithNothingInstalledTheStartFailsNamingTheLock) {
  testsupport::publishBrokenCore(server);
  std::filesystem::create_directories(player.game().toUnixyPath());
  ASSERT_EQ(::mkfifo(lock().toUnixyPath().c_str(), 0600), 0);
  const Run run = launch();
  EXPECT_EQ(run.status, std::optional<int>(1)) << run.errors;
  EXPECT_NE(
      run.errors.find("Blockvale Launcher: Unable to download Blockvale. Please try again later.\n\nThe update lock " +
                      lock().toUnixyPath() +
                      " cannot be used: it is not a regular file.\n\nHelp: " + BuildConfig.helpUrl + "\n"),
      std::string::npos)
      << run.errors;
  EXPECT_EQ(run.output.find("demo core:"), std::string::npos);
}

// Two players whose game folders share one bundle: while the first one's updater changes the
// bundle, the second one's waits for it (and says for whom), and starts only once the first
// has finished; the bundle ends whole, as the release has it.
TEST_F(UpdateLockTest, TwoGameFoldersNeverUpdateTheirBundleAtOnce) {
  const std::string content = "new bootstrap " + std::string(20000, 'b');
  const engine::UpdateEntry b =
      server.publish("b9999", {{testsupport::ReleaseItem::File, "Contents/MacOS/blockvale-launcher", content, true}});
  server.setProductManifest("{\"launcher-bootstrap\": " + testsupport::productRelease("9999", b) + "}");
  const std::string sha = testsupport::releaseSha1(content);
  server.hold(sha);
  Player second{dir / "second"};
  const std::string updater =
      (bundle.bundle() / "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater").toUnixyPath();
  const std::vector<std::string> argv{updater,
                                      "--nativePath",
                                      bundle.bundle().toUnixyPath(),
                                      "--nativeStartupPath",
                                      (bundle.bundle() / "Contents").toUnixyPath(),
                                      "--nativeExecutable",
                                      bundle.launcher()};
  std::filesystem::create_directories((dir / "out-1").toUnixyPath());
  std::filesystem::create_directories((dir / "out-2").toUnixyPath());
  ChildProcess first(argv, player.environment(server.productManifestUrl(), std::nullopt),
                     (dir / "out-1").toUnixyPath());
  ASSERT_TRUE(eventually([&] { return server.requestsFor(sha) > 0; }));  // downloading, with the bundle's lock
  ChildProcess other(argv, second.environment(server.productManifestUrl(), std::nullopt),
                     (dir / "out-2").toUnixyPath());
  const std::string waits = "holds " + (dir / "installed/.Blockvale.app.lock").toUnixyPath();
  ASSERT_TRUE(eventually([&] { return second.log("updater_log.txt").find(waits) != std::string::npos; }))
      << second.log("updater_log.txt");
  EXPECT_NE(second.log("updater_log.txt").find("the Blockvale updater (process "), std::string::npos);
  // The second has not begun its update (each asks for the release manifest and its hints).
  const auto manifests = [&] { return server.requestsFor("manifest-b9999") - server.requestsFor(".hints"); };
  EXPECT_EQ(manifests(), 1);
  server.letGo();
  EXPECT_EQ(first.wait(60s), std::optional<int>(0)) << first.errors();
  EXPECT_EQ(other.wait(60s), std::optional<int>(0)) << other.errors();
  EXPECT_EQ(manifests(), 1);  // the second takes the one the first kept beside the bundle
  EXPECT_EQ(testsupport::readFile(bundle.bundle() / "Contents/MacOS/blockvale-launcher"), content);
  for (const auto& e : std::filesystem::directory_iterator((dir / "installed").toUnixyPath())) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with("Blockvale.app.")) << name << " is left beside the bundle";
  }
}

}  // namespace
