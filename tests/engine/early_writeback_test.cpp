// The early write-out on the pool: a round for each batch of bytes received, one at a time,
// and a write-out that ends while its round still waits for a thread leaves that round
// nothing to do: it never reaches a filesystem that may be gone.
#include "engine/durable_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/posix_filesystem.h"
#include "temp_dir.h"
#include "threadpool/pool.h"

namespace {

using namespace std::chrono_literals;
using brelin::filesystem::path;
using engine::EarlyWriteback;

// Counts the rounds that reach it; with `hold`, each waits until let go.
class CountingFilesystem : public brelin::filesystem::posix_filesystem {
 public:
  bool write_back(const path& p, std::error_code& ec) const override {
    std::unique_lock lock(mutex_);
    ++rounds_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    return posix_filesystem::write_back(p, ec);
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  // Waits (up to a while, so that a fault fails rather than hangs) for `n` rounds in all.
  bool reached(int n, std::chrono::milliseconds within = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return rounds_ >= n; });
  }
  int rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int rounds_ = 0;
  bool hold_ = false;
};

TEST(EarlyWriteback, ARoundForEachBatchOneAtATime) {
  testsupport::TempDir dir;
  CountingFilesystem fs;
  threadpool::Pool pool(2);
  fs.hold(true);
  auto writeback = std::make_unique<EarlyWriteback>(fs, std::vector<path>{dir.path()}, pool);
  writeback->received(EarlyWriteback::batch - 1);  // not yet a batch, and no time has passed
  writeback->received(EarlyWriteback::batch);
  ASSERT_TRUE(fs.reached(1));
  // While that round runs, more batches start none beside it, and the end waits for it.
  writeback->received(3 * EarlyWriteback::batch);
  auto ended = std::async(std::launch::async, [&] { writeback.reset(); });
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  fs.hold(false);
  ended.wait();
  EXPECT_EQ(fs.rounds(), 1);
  // Once a round is done, the next batch starts the next.
  EarlyWriteback again(fs, {dir.path()}, pool);
  for (std::int64_t b = 1; b < 1000 && !fs.reached(3, 10ms); ++b) again.received(b * EarlyWriteback::batch);
  EXPECT_TRUE(fs.reached(3));
}

TEST(EarlyWriteback, ARoundThatWaitsForAThreadWhenTheWriteOutEndsDoesNothing) {
  testsupport::TempDir dir;
  auto fs = std::make_unique<CountingFilesystem>();
  auto pool = std::make_unique<threadpool::Pool>(1);
  // The pool's one thread is busy: the round waits behind it.
  std::promise<void> letGo;
  std::shared_future<void> busy = letGo.get_future().share();
  pool->post([busy] { busy.wait(); });
  auto writeback = std::make_unique<EarlyWriteback>(*fs, std::vector<path>{dir.path()}, *pool);
  writeback->received(EarlyWriteback::batch);
  // Ending it waits for no job of the pool (a job waiting for another could wait for ever).
  auto ended = std::async(std::launch::async, [&] { writeback.reset(); });
  const bool endedAlone = ended.wait_for(30s) == std::future_status::ready;
  letGo.set_value();
  ended.wait();
  EXPECT_TRUE(endedAlone);
  EXPECT_EQ(fs->rounds(), 0);
  // The filesystem the round was given goes before the round runs (the pool runs what it
  // holds as it ends): a round that reached it would use freed memory.
  fs.reset();
  pool.reset();
}

}  // namespace
