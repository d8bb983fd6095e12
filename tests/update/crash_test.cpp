// An updater killed (SIGKILL) while it applies operations leaves a folder that the next
// run brings to exactly the release, touching nothing outside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lzma_streams.h"
#include "tree_snapshot.h"
#include "update_fixture.h"

extern char** environ;

namespace {

using testsupport::ReleaseItem;

std::vector<ReleaseItem> manyFiles(const std::string& flavour, std::size_t count) {
  std::vector<ReleaseItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back({ReleaseItem::File, "files/f" + std::to_string(i), flavour + std::to_string(i) + std::string(2000, 'x'),
                     i % 7 == 0});
  }
  items.push_back({ReleaseItem::Link, "latest", "files/f1", false});
  items.push_back({ReleaseItem::File, "big/blob", testsupport::pseudoRandomBytes(2 << 20, 4), false});
  items.push_back({ReleaseItem::File, "big/text", flavour + std::string(4 << 20, 't'), false});
  return items;
}

std::size_t entriesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class CrashTest : public UpdateTest {
 protected:
  pid_t start(const UpdateEntry& e) {
    std::vector<std::string> args{UPDATE_RUNNER, e.releaseManifestUrl, e.releaseManifestSha1, e.versionName,
                                  (dir / "component").toUnixyPath(), (dir / "tmp/TesselStaging").toUnixyPath()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, UPDATE_RUNNER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
  }
  int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Starts an update and kills it once the files folder holds `threshold` entries.
  bool killAt(const UpdateEntry& e, std::size_t threshold) {
    const pid_t pid = start(e);
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it finished first
      if (entriesIn((dir / "component/files").toUnixyPath()) >= threshold ||
          std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        finish(pid);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return killed;
  }
};

TEST_F(CrashTest, AKilledUpdateIsCompletedByTheNextRun) {
  std::error_code ec;
  fs.recursive_mkdir(dir / "neighbour", ec);
  testsupport::writeFile(dir / "neighbour/keep.txt", "outside the component");
  const Tree neighbourBefore = snapshot((dir / "neighbour").toUnixyPath());

  const auto first = manyFiles("one-", 4000);
  const auto second = manyFiles("two-", 4000);
  const UpdateEntry one = server.publish("1", first);
  const UpdateEntry two = server.publish("2", second, true);  // LZMA copies: kills also land while decoding

  int kills = 0;
  for (std::size_t threshold : {1u, 1500u, 3500u}) kills += killAt(one, threshold) ? 1 : 0;
  EXPECT_EQ(finish(start(one)), 0);
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(first));
  EXPECT_EQ(testsupport::readFile(dir / "component/.version"), "1");

  // Now kill updates to the next release at several moments, old and new files mixed. The
  // files folder keeps its count here, so the moments are times rather than counts.
  for (int milliseconds : {100, 250, 400, 600}) {
    const pid_t pid = start(two);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    ::kill(pid, SIGKILL);
    finish(pid);
  }
  EXPECT_EQ(finish(start(two)), 0);
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(second));
  EXPECT_EQ(testsupport::readFile(dir / "component/.version"), "2");
  EXPECT_EQ(snapshot((dir / "neighbour").toUnixyPath()), neighbourBefore);
  std::cout << "killed " << kills << " updates during their operations\n";
}

}  // namespace
