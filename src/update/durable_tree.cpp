#include "update/durable_tree.h"

#include <chrono>

using brelin::filesystem::path;

EarlyWriteback::EarlyWriteback(const brelin::filesystem::base_filesystem& fs, path tree) {
  try {
    thread_ = std::thread([this, &fs, tree = std::move(tree)] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        lock.unlock();
        std::error_code ignored;
        fs.write_back(tree, ignored);
        lock.lock();
        // A pause between rounds: a tree written slowly costs a call every 20 ms.
        stop_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the sync before the exchange does it all.
  }
}

EarlyWriteback::~EarlyWriteback() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_one();
  thread_.join();
}

// One call for the whole tree, whatever its number of files: the filesystem writes them in
// its own order, with one commit of its journal. It also writes what other programs left
// unwritten on the same filesystem.
bool syncTree(const brelin::filesystem::base_filesystem& fs, const path& tree, std::error_code& ec) {
  return fs.sync_filesystem(tree, ec);
}
