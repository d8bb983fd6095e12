#include "engine/durable_tree.h"

using brelin::filesystem::path;

namespace engine {

EarlyWriteback::EarlyWriteback(const brelin::filesystem::base_filesystem& fs, std::vector<path> folders,
                               threadpool::Pool& pool)
    : pool_(pool), rounds_(std::make_shared<Rounds>(fs, std::move(folders))) {}

EarlyWriteback::~EarlyWriteback() {
  std::unique_lock lock(rounds_->mutex);
  rounds_->ended = true;
  rounds_->idle.wait(lock, [&] { return !rounds_->running; });
}

void EarlyWriteback::received(std::int64_t bytes) {
  {
    std::lock_guard lock(rounds_->mutex);
    Rounds& r = *rounds_;
    if (r.ended || r.posted || bytes <= r.written) return;
    const auto now = std::chrono::steady_clock::now();
    if (bytes - r.written < batch && now - r.last < pause) return;
    r.posted = true;
    r.written = bytes;
    r.last = now;
  }
  pool_.postBulk([rounds = rounds_] { rounds->run(); });
}

void EarlyWriteback::Rounds::run() {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    running = true;
  }
  std::error_code ignored;
  for (const path& folder : folders) fs.write_back(folder, ignored);
  std::lock_guard lock(mutex);
  running = false;
  posted = false;
  idle.notify_all();
}

// One call for the whole tree, whatever its number of files: the filesystem writes them in
// its own order, with one commit of its journal. It also writes what other programs left
// unwritten on the same filesystem.
bool syncTree(const brelin::filesystem::base_filesystem& fs, const path& tree, std::error_code& ec) {
  return fs.sync_filesystem(tree, ec);
}

}  // namespace engine
