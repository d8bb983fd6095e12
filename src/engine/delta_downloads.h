// The downloads of an update that may go by chunks: for a large content whose chunk index
// the tree offers (beside its raw copy, blobs/<sha1>.zchunks.index), the file it replaces is
// cut into chunks, and the content is rebuilt from them and the chunks it lacks when that
// costs fewer bytes than the download the update would make. Whatever stands in the way (no
// index, a damaged one) leaves the content to its whole download, with a log line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chunks/file_chunks.h"
#include "engine/transfer_engine.h"
#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"
#include "threadpool/pool.h"

namespace engine {

struct DeltaCandidate {
  std::size_t download = 0;
  std::string rawUrl;                  // of the content's raw copy
  std::uint64_t size = 0;              // of the content
  brelin::filesystem::path installed;  // the file it replaces, or empty
  std::uint64_t installedSize = 0;
};

// The contents that could go by chunks, chosen while both versions are known: large ones
// with a raw copy. Without an installed file to take chunks from, the whole chunked copy
// can beat only a raw download.
std::vector<DeltaCandidate> deltaCandidates(const tessel::release& current, const tessel::release& target,
                                            const brelin::filesystem::path& installed,
                                            const tessel::update_solution& solution);

// The plans of the candidates not skipped, made at once and on their own: the indexes are
// fetched through the queue while the installed files are cut into chunks on the pool, so
// that everything else downloads meanwhile. Nothing waits on a thread for them but the
// destructor.
class ChunkPlanning {
 public:
  // `fs`, `queue` and `solution` must outlive the planning.
  ChunkPlanning(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                std::vector<DeltaCandidate> candidates, const tessel::update_solution& solution,
                const std::vector<bool>& skipped, threadpool::Pool& pool = threadpool::Pool::shared());
  // Waits for the plans.
  ~ChunkPlanning();
  ChunkPlanning(const ChunkPlanning&) = delete;
  ChunkPlanning& operator=(const ChunkPlanning&) = delete;

  // The downloads planned for: the candidates not skipped.
  const std::vector<std::size_t>& downloads() const { return downloads_; }
  // `planned` runs once the plans are made: at once when they are, else on the thread that
  // makes the last. One call.
  void whenPlanned(std::function<void()> planned);
  // REQUIRES: planned. The chunked copy to rebuild a download from, or null.
  std::shared_ptr<const ChunkedCopy> copyOf(std::size_t download) const;

 private:
  struct Candidate;
  class IndexHandler;
  // A candidate whose index and installed chunks are both at hand: its plan.
  void plan(Candidate& candidate);

  const brelin::filesystem::base_filesystem& fs_;
  const tessel::update_solution& solution_;
  std::vector<std::shared_ptr<Candidate>> candidates_;
  std::vector<std::size_t> downloads_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::size_t left_ = 0;     // candidates not yet planned
  std::size_t settled_ = 0;  // plans made and done with
  std::function<void()> whenPlanned_;
  std::vector<std::shared_ptr<const ChunkedCopy>> copies_;
};

}  // namespace engine
