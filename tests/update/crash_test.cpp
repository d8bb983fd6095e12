// An updater killed (SIGKILL) while it applies operations leaves a folder that the next
// run brings to exactly the release, touching nothing outside it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "child_process.h"
#include "lzma_streams.h"
#include "tree_snapshot.h"
#include "update_fixture.h"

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
  std::unique_ptr<testsupport::ChildProcess> start(const UpdateEntry& e) {
    std::error_code ec;
    fs.recursive_mkdir(dir / "out", ec);
    return std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{UPDATE_RUNNER, e.releaseManifestUrl, e.releaseManifestSha1, e.versionName,
                                 (dir / "component").toUnixyPath(), (dir / "tmp/TesselStaging").toUnixyPath()},
        std::map<std::string, std::optional<std::string>>{}, (dir / "out").toUnixyPath());
  }
  static std::optional<int> finish(const std::unique_ptr<testsupport::ChildProcess>& run) {
    return run->wait(std::chrono::minutes(2));
  }
  // Starts an update and kills it once the files folder holds `threshold` entries.
  bool killAt(const UpdateEntry& e, std::size_t threshold) {
    const auto run = start(e);
    if (!run->started()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run->running()) {  // else it finished first
      if (entriesIn((dir / "component/files").toUnixyPath()) >= threshold ||
          std::chrono::steady_clock::now() > deadline) {
        run->kill();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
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
  EXPECT_EQ(finish(start(one)), std::optional<int>(0));
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(first));
  EXPECT_EQ(testsupport::readFile(dir / "component/.version"), "1");

  // Now kill updates to the next release at several moments, old and new files mixed. The
  // files folder keeps its count here, so the moments are times rather than counts.
  for (int milliseconds : {100, 250, 400, 600}) {
    const auto run = start(two);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    run->kill();
  }
  EXPECT_EQ(finish(start(two)), std::optional<int>(0));
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(second));
  EXPECT_EQ(testsupport::readFile(dir / "component/.version"), "2");
  EXPECT_EQ(snapshot((dir / "neighbour").toUnixyPath()), neighbourBefore);
  std::cout << "killed " << kills << " updates during their operations\n";
}

}  // namespace
