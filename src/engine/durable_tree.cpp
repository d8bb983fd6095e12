#include "engine/durable_tree.h"

using brelin::filesystem::path;

namespace engine {

EarlyWriteback::EarlyWriteback(const brelin::filesystem::base_filesystem& fs, std::vector<path> folders) {
  try {
    thread_ = std::thread([this, &fs, folders = std::move(folders)] {
      std::unique_lock lock(mutex_);
      std::int64_t written = 0;  // what the last round found arrived
      while (!stopping_) {
        const bool due = changed_.wait_for(lock, std::chrono::seconds(1), [&] {
          return stopping_ || received_ - written >= batch;
        });
        if (stopping_ || (!due && received_ == written)) continue;
        written = received_;
        lock.unlock();
        std::error_code ignored;
        for (const path& folder : folders) fs.write_back(folder, ignored);
        lock.lock();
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
  changed_.notify_one();
  thread_.join();
}

void EarlyWriteback::received(std::int64_t bytes) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    due = bytes / batch != received_ / batch;
    received_ = bytes;
  }
  if (due) changed_.notify_one();
}

// One call for the whole tree, whatever its number of files: the filesystem writes them in
// its own order, with one commit of its journal. It also writes what other programs left
// unwritten on the same filesystem.
bool syncTree(const brelin::filesystem::base_filesystem& fs, const path& tree, std::error_code& ec) {
  return fs.sync_filesystem(tree, ec);
}

}  // namespace engine
