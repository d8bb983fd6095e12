// Putting a new version on the disk before it takes a folder's place: once syncTree returns
// true, a power cut leaves every file of the tree with its bytes, and every folder with its
// entries. Until then any of them may be lost, each folder and file on its own.
// EarlyWriteback sends the new bytes on their way while the downloads still arrive, so that
// the sync has little left to wait for; it promises nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/filesystem.h"
#include "threadpool/pool.h"

namespace engine {

bool syncTree(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& tree, std::error_code& ec);

class EarlyWriteback {
 public:
  // A round starts writing out the files below `folders` (the new tree, and the staging
  // folder whose downloads will be linked into it), as a bulk job on `pool`, each time
  // `batch` more bytes have arrived, or when any arrived a second or more after the last
  // round; one round at a time, until destroyed. The downloads' threads never wait for the
  // disk.
  static constexpr std::int64_t batch = 16 << 20;
  static constexpr std::chrono::seconds pause{1};
  EarlyWriteback(const brelin::filesystem::base_filesystem& fs, std::vector<brelin::filesystem::path> folders,
                 threadpool::Pool& pool = threadpool::Pool::shared());
  // Waits for a round that runs, never for one that waits for its turn: that one finds the
  // write-out ended and does nothing.
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;

  // The bytes the downloads have brought so far. Any thread.
  void received(std::int64_t bytes);

 private:
  struct Rounds {
    Rounds(const brelin::filesystem::base_filesystem& f, std::vector<brelin::filesystem::path> d)
        : fs(f), folders(std::move(d)), last(std::chrono::steady_clock::now()) {}
    const brelin::filesystem::base_filesystem& fs;
    const std::vector<brelin::filesystem::path> folders;
    std::mutex mutex;
    std::condition_variable idle;
    bool ended = false;        // guarded by mutex, as the rest
    bool posted = false;       // a round is on its way or running
    bool running = false;      // it reaches fs
    std::int64_t written = 0;  // what had arrived when the last round was posted
    std::chrono::steady_clock::time_point last;
    void run();
  };

  threadpool::Pool& pool_;
  // Shared with the rounds posted: a round that runs after the write-out ended finds it so.
  std::shared_ptr<Rounds> rounds_;
};

}  // namespace engine
