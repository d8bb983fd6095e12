// Putting a new version on the disk before it takes a folder's place: once syncTree returns
// true, a power cut leaves every file of the tree with its bytes, and every folder with its
// entries. Until then any of them may be lost, each folder and file on its own.
// EarlyWriteback sends the new bytes on their way while the downloads still arrive, so that
// the sync has little left to wait for; it promises nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/filesystem.h"

namespace engine {

bool syncTree(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& tree, std::error_code& ec);

class EarlyWriteback {
 public:
  // A thread of its own starts writing out the files below `folders` (the new tree, and the
  // staging folder whose downloads will be linked into it; the downloads' threads never wait
  // for the disk), each time `batch` more bytes have arrived, or a second after any arrived;
  // until destroyed.
  static constexpr std::int64_t batch = 16 << 20;
  EarlyWriteback(const brelin::filesystem::base_filesystem& fs, std::vector<brelin::filesystem::path> folders);
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;

  // The bytes the downloads have brought so far. Any thread.
  void received(std::int64_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t received_ = 0;  // guarded by mutex_, as the rest
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace engine
