// A power cut at any moment of an update. The update runs once over a filesystem that records
// every change; then every state a cut could have left is made real in turn, and the next
// start looks at it: it finds the old version or the new one whole, its version file naming
// it, and no SHA-1 cache entry beside the folder vouches for bytes that are not there.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "engine/folder_exchange.h"
#include "engine/update_executor.h"
#include "lzma_streams.h"
#include "power_cut.h"
#include "tree_snapshot.h"
#include "update/version_file.h"
#include "update_fixture.h"

namespace {

using brelin::filesystem::path;
using engine::UpdateEntry;
using engine::UpdateExecutor;
using testsupport::CutState;
using testsupport::ReleaseItem;
using update::readComponentVersionFile;
using update::versionFileName;
using Items = std::vector<ReleaseItem>;

// A filesystem that cannot exchange two folders: the old version is set aside first.
class WithoutExchange : public testsupport::PowerCutRecorder {
 public:
  using PowerCutRecorder::PowerCutRecorder;
  bool exchange(const path&, const path&, std::error_code& ec) const override {
    ec = std::make_error_code(std::errc::operation_not_supported);
    return false;
  }
};

long long micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class PowerCutTest : public UpdateTest {
 protected:
  bool update(const UpdateEntry& entry, brelin::filesystem::base_filesystem& with) {
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    UpdateExecutor executor(with, queue, entry, dir / "component", dir / "tmp/TesselStaging", nullptr, nullptr);
    // As the program updates its components.
    const bool ok = executor.recording(update::versionRecordOf(entry)).leavingPreviousVersion().run();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ok;
  }

  // Every line of the cache beside the folder that names a file of the state as it is (its
  // inode, times and size, which the cut may have kept while taking its bytes) holds the
  // SHA-1 of the bytes the state has. Returns how many lines vouch.
  static int checkCache(const CutState& state) {
    const auto cache = state.find(".component.sha1");
    if (cache == state.end()) return 0;
    int vouching = 0;
    std::istringstream lines(cache->second.content);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(" /#// ");
      if (at == std::string::npos) continue;  // refused whole by the start
      std::istringstream fields(line.substr(at + 6));
      std::string sha1;
      long long modified = 0, size = 0, changed = 0;
      unsigned long long inode = 0;
      if (!(fields >> sha1 >> modified >> size >> inode >> changed)) continue;  // never trusted
      const auto file = state.find("component/" + line.substr(0, at));
      if (file == state.end() || file->second.kind != 'f') continue;
      const testsupport::CutEntry& e = file->second;
      if (e.inode != inode || micros(e.modified) != modified || micros(e.changed) != changed ||
          static_cast<long long>(e.content.size()) != size) {
        continue;  // the start hashes the file again
      }
      ++vouching;
      EXPECT_EQ(testsupport::releaseSha1(e.content), sha1) << "the cache vouches for " << line.substr(0, at);
    }
    return vouching;
  }

  // Cuts the power at every moment of the update from `first` to `second` (recorded once),
  // in every way the disk may then have been left, and looks at each state as the next start
  // does. The folder, what an update makes beside it and the cache are taken apart; the rest
  // (the staging folder, which only the next update reads, verifying what it takes) stays as
  // it was.
  template <typename Recorder = testsupport::PowerCutRecorder>
  void cutEverywhere(const Items& first, const Items& second, bool lzma) {
    const UpdateEntry one = server.publish("1", first);
    const UpdateEntry two = server.publish("2", second, lzma);
    ASSERT_TRUE(update(one, fs));
    ASSERT_TRUE(update(one, fs));  // a start with nothing to do: the cache as the next start finds it
    ::sync();                      // where the record starts, everything is on the disk

    Recorder recorder(dir.path());
    ASSERT_TRUE(update(two, recorder));
    ASSERT_EQ(recorder.unrecorded(), std::vector<std::string>{});

    const path cut = dir / "cut";
    int olds = 0;
    int news = 0;
    int vouched = 0;
    const auto watched = [](const std::string& name) {
      return name.rfind("component", 0) == 0 || name.rfind(".component.", 0) == 0;
    };
    const auto count = recorder.forEachCutState(watched, [&](const CutState& state) {
      vouched += checkCache(state);
      std::error_code ec;
      fs.recursive_remove(cut, ec);
      ASSERT_TRUE(fs.create_directory(cut, 0700, ec)) << ec.message();
      testsupport::materialize(state, cut);
      // The next start: it clears what the update left, and reads the version file.
      engine::FolderExchange::removeLeftovers(fs, cut / "component");
      ASSERT_EQ(fs.symlink_status(cut / "component", ec).type, brelin::filesystem::file_type::directory);
      std::string version;
      readComponentVersionFile(cut / "component" / versionFileName, version);
      const Tree tree = snapshot((cut / "component").toUnixyPath());
      if (version == "1") {
        ++olds;
        EXPECT_EQ(tree, expected(first));
      } else {
        ++news;
        EXPECT_EQ(version, "2");
        EXPECT_EQ(tree, expected(second));
      }
      for (const auto& e : std::filesystem::directory_iterator(cut.toUnixyPath())) {
        EXPECT_EQ(e.path().filename().string().rfind("component.", 0), std::string::npos) << e.path();
      }
    });
    std::cout << "Power cuts after each of " << count.points - 1 << " changes: " << count.combined
              << " ways the disk may have been left, " << count.distinct << " distinct states, " << olds
              << " with the old version and " << news << " with the new one; cache lines vouching: " << vouched << "\n";
    if (HasFailure()) std::cout << "The changes:\n" << recorder.describe();
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
    EXPECT_GT(vouched, 0);  // the check of the cache was not empty
  }
};

// A file that changes, one that stays (the new tree links it), one that goes, one that comes
// in a folder of its own, a link, and the version file.
TEST_F(PowerCutTest, AnUpdateCutAtAnyMomentLeavesTheOldOrTheNewVersionWhole) {
  cutEverywhere({{ReleaseItem::File, "run", "#!/bin/sh\necho 1\n", true},
                 {ReleaseItem::File, "lib/kept", "kept", false},
                 {ReleaseItem::File, "lib/gone", "gone", false}},
                {{ReleaseItem::File, "run", "#!/bin/sh\necho 2\n", true},
                 {ReleaseItem::File, "lib/kept", "kept", false},
                 {ReleaseItem::File, "new/file", "new", false},
                 {ReleaseItem::Link, "current", "new/file", false}},
                false);
}

// Where the filesystem cannot exchange two folders, the old version is set aside, and the new
// one takes its name: a cut between the two leaves no folder, which the next start puts back.
TEST_F(PowerCutTest, WithoutAnExchangeACutAtAnyMomentLeavesTheOldOrTheNewVersionWhole) {
  cutEverywhere<WithoutExchange>(
      {{ReleaseItem::File, "run", "#!/bin/sh\necho 1\n", true}, {ReleaseItem::File, "lib/gone", "gone", false}},
      {{ReleaseItem::File, "run", "#!/bin/sh\necho 2\n", true}, {ReleaseItem::File, "new/file", "new", false}}, false);
}

// A large download, staged and then linked into the new tree, and an LZMA copy, staged and
// then decoded into it.
TEST_F(PowerCutTest, StagedContentsCutAtAnyMomentLeaveTheOldOrTheNewVersionWhole) {
  cutEverywhere({{ReleaseItem::File, "run", "#!/bin/sh\necho 1\n", true}},
                {{ReleaseItem::File, "run", "#!/bin/sh\necho 1\n", true},
                 {ReleaseItem::File, "large", testsupport::pseudoRandomBytes(1 << 20, 7), false},
                 {ReleaseItem::File, "notes", std::string(30000, 'n'), false}},
                true);
}

}  // namespace
