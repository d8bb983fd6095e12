// Updaters killed (SIGKILL) at random moments: whenever it happens, the folder holds the old
// or the new release whole, with the version file that goes with it, and the next run brings
// it to exactly the release, touching nothing outside it and leaving nothing beside it that
// the next start does not clear.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "child_process.h"
#include "engine/leftover_sweep.h"
#include "lzma_streams.h"
#include "tree_snapshot.h"
#include "update_fixture.h"

namespace {

using engine::LeftoverSweep;
using engine::UpdateEntry;

using testsupport::ReleaseItem;

std::vector<ReleaseItem> manyFiles(const std::string& flavour, std::size_t count) {
  std::vector<ReleaseItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back({ReleaseItem::File, "files/f" + std::to_string(i),
                     flavour + std::to_string(i) + std::string(2000, 'x'), i % 7 == 0});
  }
  items.push_back({ReleaseItem::Link, "latest", "files/f1", false});
  items.push_back({ReleaseItem::File, "big/blob", testsupport::pseudoRandomBytes(2 << 20, 4), false});
  items.push_back({ReleaseItem::File, "big/text", flavour + std::string(4 << 20, 't'), false});
  return items;
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

class CrashTest : public UpdateTest {
 protected:
  std::unique_ptr<testsupport::ChildProcess> start(const UpdateEntry& e, const char* folder = "component",
                                                   std::vector<std::string> options = {}) {
    std::error_code ec;
    fs.recursive_mkdir(dir / "out", ec);
    std::vector<std::string> argv{
        UPDATE_RUNNER, e.releaseManifestUrl,         e.releaseManifestSha1,
        e.versionName, (dir / folder).toUnixyPath(), (dir / "tmp/TesselStaging").toUnixyPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<testsupport::ChildProcess>(argv, std::map<std::string, std::optional<std::string>>{},
                                                       (dir / "out").toUnixyPath());
  }
  static std::optional<int> finish(const std::unique_ptr<testsupport::ChildProcess>& run) {
    return run->wait(std::chrono::minutes(2));
  }
  // How long a whole run of `e` takes on the folder `folder`.
  std::chrono::microseconds timed(const UpdateEntry& e, const char* folder) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(start(e, folder)), std::optional<int>(0));
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
  }
  // Starts an update and kills it after `after`; false when it had finished by then.
  bool killAfter(const UpdateEntry& e, std::chrono::microseconds after) {
    const auto run = start(e);
    std::this_thread::sleep_for(after);
    const bool running = run->running();
    run->kill();
    return running;
  }
  // The version the component folder holds whole with its version file: "" for no folder or
  // an empty one, "mixed" for anything else.
  std::string installed(const std::vector<std::pair<std::string, std::vector<ReleaseItem>>>& releases) {
    std::error_code ec;
    if (!fs.exists(dir / "component", ec)) return "";
    const Tree tree = snapshot((dir / "component").toUnixyPath());
    const std::string version = testsupport::readFile(dir / "component/.version");
    if (tree.empty() && version.empty()) return "";
    for (const auto& [name, items] : releases) {
      if (version == name && tree == expected(items)) return name;
    }
    return "mixed";
  }
};

TEST_F(CrashTest, AKilledUpdateLeavesTheOldOrTheNewReleaseWholeAndTheNextRunCompletesIt) {
  std::error_code ec;
  fs.recursive_mkdir(dir / "neighbour", ec);
  testsupport::writeFile(dir / "neighbour/keep.txt", "outside the component");
  const Tree neighbourBefore = snapshot((dir / "neighbour").toUnixyPath());

  const auto first = manyFiles("one-", 4000);
  const auto second = manyFiles("two-", 4000);
  const UpdateEntry one = server.publish("1", first);
  const UpdateEntry two = server.publish("2", second, true);  // LZMA copies: kills also land while decoding
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::cout << "kill moments drawn with seed " << seed << "\n";
  // Moments spread over a whole run as measured.
  auto moments = [&](std::chrono::microseconds whole) {
    std::uniform_real_distribution<double> fraction(0.02, 1.0);
    std::vector<std::chrono::microseconds> out;
    for (int i = 0; i < 6; ++i)
      out.emplace_back(static_cast<long long>(fraction(random) * static_cast<double>(whole.count())));
    return out;
  };

  int kills = 0;
  for (const auto at : moments(timed(one, "probe"))) {
    kills += killAfter(one, at) ? 1 : 0;
    EXPECT_TRUE(installed({{"1", first}}) == "" || installed({{"1", first}}) == "1")
        << "killed after " << at.count() << " µs";
  }
  EXPECT_EQ(finish(start(one)), std::optional<int>(0));
  EXPECT_EQ(installed({{"1", first}}), "1");

  for (const auto at : moments(timed(two, "probe"))) {
    kills += killAfter(two, at) ? 1 : 0;
    const std::string now = installed({{"1", first}, {"2", second}});
    EXPECT_TRUE(now == "1" || now == "2") << "killed after " << at.count() << " µs: " << now;
    if (now == "2") {
      EXPECT_EQ(finish(start(one)), std::optional<int>(0));  // back, to be killed on the way again
    }
  }
  EXPECT_EQ(finish(start(two)), std::optional<int>(0));
  EXPECT_EQ(installed({{"2", second}}), "2");
  EXPECT_EQ(snapshot((dir / "neighbour").toUnixyPath()), neighbourBefore);
  { const LeftoverSweep nextStart({dir / "component"}); }  // the version the last run replaced
  EXPECT_EQ(entriesStartingWith(dir.str(), "component."), std::vector<std::string>{});
  EXPECT_EQ(installed({{"2", second}}), "2");
  std::cout << "killed " << kills << " updates while they ran\n";
}

// Killed the moment the new version took the folder's place: the folder holds it whole, the
// staging folder is gone with the downloads it held, and the version it replaced is what
// the next start clears.
TEST_F(CrashTest, AnUpdateKilledRightAfterTheExchangeLeavesNothingTheNextStartDoesNotClear) {
  const auto first = manyFiles("one-", 20);
  const auto second = manyFiles("two-", 20);  // its large files go through the staging folder
  EXPECT_EQ(finish(start(server.publish("1", first))), std::optional<int>(0));
  const auto killed = start(server.publish("2", second), "component", {"--killed-after-exchange"});
  EXPECT_EQ(finish(killed), std::optional<int>(-1)) << killed->errors();
  EXPECT_EQ(installed({{"1", first}, {"2", second}}), "2");
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "tmp/TesselStaging", ec));
  EXPECT_EQ(entriesStartingWith(dir.str(), "component.").size(), 1u);  // the version replaced
  { const LeftoverSweep nextStart({dir / "component"}); }
  EXPECT_EQ(entriesStartingWith(dir.str(), "component."), std::vector<std::string>{});
  EXPECT_EQ(installed({{"2", second}}), "2");
}

}  // namespace
