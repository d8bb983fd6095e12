// One attempt at rebuilding a content from its chunked copy and the installed file: the runs
// of chunks the installed file lacks are Range requests of the copy (the whole copy in one
// request when nothing is installed), their frames cut as they arrive on the net queue's
// worker, decoded and written in runs of about 128 KiB on any of the pool's threads, and
// handed to the content's chunk assembler, which copies the installed chunks and hashes the
// whole in order. A range cut off goes on where it stopped, at most 3 times; any other
// failure (a range refused, a chunk that does not decode, a rebuild with the wrong SHA-1)
// ends the attempt with its reason, and the content falls back to its next form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunks/chunk_assembler.h"
#include "engine/copy_feed.h"
#include "engine/transfer_engine.h"
#include "engine/verified_file.h"

namespace engine {

class ChunkFeed : public Feed, public std::enable_shared_from_this<ChunkFeed> {
 public:
  using Ended = std::function<void(const AttemptEnd&)>;
  using Progress = std::function<void(std::uint64_t received)>;

  // `owner` keeps `file` and `strand` alive while jobs of theirs run.
  ChunkFeed(TransferEngine& engine, std::shared_ptr<void> owner, threadpool::Strand& strand, VerifiedFile& file,
            std::shared_ptr<const ChunkedCopy> copy, Ended ended, Progress progress);
  ~ChunkFeed() override;
  // On the strand: the installed chunks up to the first fetched one, then the requests.
  void start();
  void stop();

  bool answered(Source& source, brelin::net::NetRequest& request) override;
  void deliver(Source& source, std::shared_ptr<Piece> piece) override;
  int ended(Source& source, brelin::net::NetRequest& request, std::shared_ptr<Piece> last) override;
  void progressed() override;

 private:
  // The frames of one source's range as they come: the next chunk awaited and the bytes of
  // its frame so far. The worker's.
  struct Cut {
    std::size_t chunk = 0;
    std::size_t last = 0;
    std::string frame;
  };
  struct Run;
  class Target;
  class Installed;

  void queueRange(std::size_t index);
  // On the worker: the piece's frames, cut into runs decoded on the pool.
  void cut(std::size_t source, const std::shared_ptr<Piece>& piece);
  void decode(std::shared_ptr<Run> run);
  // On the strand: a run decoded and written, or the end of a range.
  void landed(const std::shared_ptr<Run>& run, std::vector<char> bytes);
  void rangeDone(bool complete);
  // `then` on the strand once every run posted so far has landed.
  void afterRuns(std::function<void()> then);
  void fail(std::string reason);
  void finish();

  TransferEngine& engine_;
  const std::shared_ptr<void> owner_;
  threadpool::Strand& strand_;
  VerifiedFile& file_;
  const std::shared_ptr<const ChunkedCopy> copy_;
  const Ended ended_;
  const Progress progress_;
  std::unique_ptr<Target> target_;
  std::unique_ptr<Installed> installed_;
  std::unique_ptr<chunks::ChunkAssembler> assembler_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<Cut> cuts_;
  std::vector<int> retries_;
  bool othersQueued_ = false;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  // around the three below
  int decoding_ = 0;  // runs posted and not yet landed
  std::vector<std::function<void()>> afterRuns_;
  AttemptEnd failure_;
  // The strand's.
  std::size_t done_ = 0;
  bool allComplete_ = true;
};

}  // namespace engine
