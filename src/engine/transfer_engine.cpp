/*
 * Holds a reference to each fetch from fetch() until finished() drops it, while born() and gone()
 * count fetch objects still alive. One mutex guards both and the cancelled flag.
 */
#include "engine/transfer_engine.h"

#include "engine/content_fetch.h"

#include <algorithm>

namespace engine {

TransferEngine::TransferEngine(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                               Options options, threadpool::Pool& pool)
    : fs_(fs),
      queue_(queue),
      options_(options),
      pool_(pool),
      pieces_(std::make_shared<Pieces>(options.bufferedBytes)),
      decoders_(options.decoderBytes),
      decodedChunks_(options.decodedChunkBytes),
      patchDecoders_(options.patchBytes) {}

TransferEngine::~TransferEngine() {
  std::unique_lock lock(mutex_);
  // An empty set is not enough: a fetch object left in a job may still reach the engine's members.
  idle_.wait(lock, [this] { return running_.empty() && alive_ == 0; });
}

void TransferEngine::born() {
  std::lock_guard lock(mutex_);
  ++alive_;
}

void TransferEngine::gone() {
  std::lock_guard lock(mutex_);
  --alive_;
  // Notified under the lock, so the destructor cannot return and destroy idle_ during this call.
  idle_.notify_all();
}

void TransferEngine::fetch(ContentToFetch content, Progress progress, Done done) {
  auto fetch = std::make_shared<ContentFetch>(*this, std::move(content), std::move(progress), std::move(done));
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    running_.insert(fetch);
    cancelled = cancelled_;
  }
  // A cancel() before the insertion shows in the flag; a later one finds the fetch in the set.
  if (cancelled) fetch->cancel();
  fetch->begin();
}

void TransferEngine::cancel() {
  std::vector<std::shared_ptr<ContentFetch>> fetches;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    fetches.assign(running_.begin(), running_.end());
  }
  for (const auto& fetch : fetches) fetch->cancel();
}

void TransferEngine::finished(ContentFetch* fetch) {
  // Declared before the lock, so destroyed after it: the last reference may end in gone(), which
  // takes the same mutex.
  std::shared_ptr<ContentFetch> last;  // let go outside the lock
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(running_.begin(), running_.end(), [fetch](const auto& f) { return f.get() == fetch; });
  if (it != running_.end()) {
    last = *it;
    running_.erase(it);
  }
  idle_.notify_all();
}

}  // namespace engine
