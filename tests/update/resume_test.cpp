// Resuming: what a failed or killed update downloaded is kept in the staging folder and taken
// again, verified, by the next run; a large download killed halfway goes on where it stopped.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "child_process.h"
#include "chunks/chunk_index.h"
#include "codec/sha1.h"
#include "engine/update_executor.h"
#include "lzma_streams.h"
#include "net/net_queue.h"
#include "update_fixture.h"

namespace {

using engine::UpdateEntry;
using engine::UpdateExecutor;

using testsupport::ReleaseItem;

class Resume : public UpdateTest {
 protected:
  brelin::filesystem::path staging() const { return dir / "tmp/TesselStaging"; }
  std::unique_ptr<testsupport::ChildProcess> start(const UpdateEntry& e) {
    std::error_code ec;
    fs.recursive_mkdir(dir / "out", ec);
    return std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{UPDATE_RUNNER, e.releaseManifestUrl, e.releaseManifestSha1, e.versionName,
                                 (dir / "component").toUnixyPath(), staging().toUnixyPath()},
        std::map<std::string, std::optional<std::string>>{}, (dir / "out").toUnixyPath());
  }
  bool runHere(const UpdateEntry& e) {
    brelin::net::NetQueue queue;
    return UpdateExecutor(fs, queue, e, dir / "component", staging(), {}, {}).run();
  }
  // Requests for the content itself, not its chunk index.
  int wholeRequests(const std::string& content) const {
    return server.requestsFor(content) - server.requestsFor(content + ".zchunks");
  }
  std::uint64_t sizeOf(const brelin::filesystem::path& p) const {
    std::error_code ec;
    const std::uint64_t n = fs.file_size(p, ec);
    return ec ? 0 : n;
  }
};

TEST_F(Resume, ADownloadKilledAtSeveralPointsGoesOnWhereItStopped) {
  const std::string big = testsupport::pseudoRandomBytes(8 << 20, 12);
  const std::string content = sha1(big);
  const UpdateEntry entry =
      server.publish("1", {{ReleaseItem::File, "lib/big", big, false}, {ReleaseItem::File, "small", "small", false}});
  server.throttle(content, 16 << 20);
  const auto part = staging() / (content + ".part");
  std::vector<std::uint64_t> kept;  // what each killed run left written
  for (const double point : {0.2, 0.5, 0.8}) {
    SCOPED_TRACE(point);
    const auto run = start(entry);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run->running() && sizeOf(part) < point * big.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(run->running()) << "the run ended before it could be killed";
    run->kill();
    kept.push_back(sizeOf(part));
  }
  EXPECT_EQ(start(entry)->wait(std::chrono::minutes(2)), std::optional<int>(0));
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
  // Each run went on from the bytes the one before had written: its first Range starts
  // there. What a killed process had received but not yet written is fetched again, so the
  // bytes served stay well below the 2.5 times the content that starting over would cost.
  const std::vector<std::uint64_t> starts = server.rangeStartsFor(content);
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  EXPECT_TRUE(std::includes(starts.begin(), starts.end(), kept.begin(), kept.end()))
      << testing::PrintToString(starts) << " does not go on from " << testing::PrintToString(kept);
  EXPECT_LT(server.bytesFor(content), static_cast<long long>(big.size() * 2));
  std::error_code ec;
  EXPECT_FALSE(fs.exists(staging(), ec)) << "the staging folder outlives a successful update";
}

TEST_F(Resume, ContentsVerifiedByAFailedRunAreTakenAgainNotDownloaded) {
  const std::string big = testsupport::pseudoRandomBytes(3 << 20, 13);
  const UpdateEntry entry = server.publish(
      "1", {{ReleaseItem::File, "lib/big", big, true}, {ReleaseItem::File, "fails", "fails at first", false}});
  server.failNext(sha1(std::string("fails at first")), 4);
  // What an earlier run of another release left is not kept.
  std::error_code ec;
  fs.recursive_mkdir(staging(), ec);
  ASSERT_EQ(::chmod(staging().toUnixyPath().c_str(), 0700), 0);
  const std::string stale = sha1(std::string("a content of another release"));
  testsupport::writeFile(staging() / stale, std::string(2 << 20, 's'));
  testsupport::writeFile(staging() / (stale + ".part"), std::string(1 << 20, 's'));
  EXPECT_FALSE(runHere(entry));
  EXPECT_EQ(wholeRequests(sha1(big)), 1);
  EXPECT_FALSE(fs.exists(staging() / stale, ec));
  EXPECT_FALSE(fs.exists(staging() / (stale + ".part"), ec));
  EXPECT_TRUE(fs.exists(staging() / sha1(big), ec));
  EXPECT_TRUE(runHere(entry));
  EXPECT_EQ(wholeRequests(sha1(big)), 1);
  EXPECT_TRUE(logged("downloaded and verified by an earlier run"));
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
}

TEST_F(Resume, AKeptContentThatChangedIsDownloadedAgain) {
  const std::string big = testsupport::pseudoRandomBytes(3 << 20, 14);
  const UpdateEntry entry = server.publish(
      "1", {{ReleaseItem::File, "lib/big", big, false}, {ReleaseItem::File, "fails", "fails at first", false}});
  server.failNext(sha1(std::string("fails at first")), 4);
  EXPECT_FALSE(runHere(entry));
  std::string damaged = big;
  damaged[12345] ^= 1;
  testsupport::writeFile(staging() / sha1(big), damaged);
  EXPECT_TRUE(runHere(entry));
  EXPECT_EQ(wholeRequests(sha1(big)), 2);
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
}

TEST_F(Resume, BytesThatWereRefusedAreNotKept) {
  const std::string big = testsupport::pseudoRandomBytes(2 << 20, 16);
  const UpdateEntry entry = server.publish("1", {{ReleaseItem::File, "lib/big", big, false}});
  server.corrupt(sha1(big));
  EXPECT_FALSE(runHere(entry));
  std::error_code ec;
  EXPECT_FALSE(fs.exists(staging() / (sha1(big) + ".part"), ec));
  EXPECT_FALSE(fs.exists(staging() / sha1(big), ec));
}

TEST_F(Resume, AServerThatSendsTheWholeBodyStartsThePartOver) {
  const std::string big = testsupport::pseudoRandomBytes(2 << 20, 15);
  const UpdateEntry entry = server.publish("1", {{ReleaseItem::File, "lib/big", big, false}});
  std::error_code ec;
  fs.recursive_mkdir(staging(), ec);
  ASSERT_EQ(::chmod(staging().toUnixyPath().c_str(), 0700), 0);
  // A part of wrong bytes, as a lying server or a torn disk would leave.
  testsupport::writeFile(staging() / (sha1(big) + ".part"), std::string(1 << 20, 'w'));
  server.answerRanges(testsupport::ReleaseServer::RangeAnswer::Ignored);
  EXPECT_TRUE(runHere(entry));
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
  EXPECT_TRUE(logged("starts over"));

  // Honoured, the wrong part fails the whole SHA-1 and the next attempt starts from byte 0.
  server.answerRanges(testsupport::ReleaseServer::RangeAnswer::Honoured);
  fs.recursive_remove(dir / "component", ec);
  fs.recursive_mkdir(staging(), ec);
  ASSERT_EQ(::chmod(staging().toUnixyPath().c_str(), 0700), 0);
  testsupport::writeFile(staging() / (sha1(big) + ".part"), std::string(1 << 20, 'w'));
  EXPECT_TRUE(runHere(entry));
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
}

// A fresh install by chunks (nothing installed to take them from) killed halfway: the next
// run takes the chunks the killed one made and fetches only the rest, by Range requests.
TEST_F(Resume, AChunkedFreshInstallKilledHalfwayFetchesOnlyTheRest) {
  // Half of it compresses away: its chunked copy beats the raw one.
  std::string big;
  for (unsigned i = 0; big.size() < (8u << 20); ++i)
    big += testsupport::pseudoRandomBytes(4096, 100 + i) + std::string(4096, 'z');
  const std::string content = sha1(big);
  const UpdateEntry entry = server.publish("1", {{ReleaseItem::File, "lib/big", big, true}});
  server.offerChunks(content);
  server.throttle(content, 2 << 20);
  const auto part = staging() / (content + ".chunks.part");
  const auto run = start(entry);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run->running() && sizeOf(part) < big.size() / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(run->running()) << "the run ended before it could be killed";
  run->kill();
  const std::string copy = chunks::chunkedCopyOf(content);
  const long long first = server.bytesFor(copy) - server.bytesFor(chunks::indexOf(content));
  ASSERT_GT(first, 0);
  const long long whole = static_cast<long long>(server.blob(copy).size());
  EXPECT_EQ(start(entry)->wait(std::chrono::minutes(2)), std::optional<int>(0));
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
  const long long second = server.bytesFor(copy) - server.bytesFor(chunks::indexOf(content)) - first;
  EXPECT_LE(second, whole * 6 / 10) << "of " << whole;
  EXPECT_GE(server.rangeRequestsFor(copy), 1);
  EXPECT_EQ(server.bytesFor("/blobs/" + content) - server.bytesFor(copy), 0) << "the raw copy was fetched";
  std::error_code ec;
  EXPECT_FALSE(fs.exists(staging(), ec));
}

}  // namespace
