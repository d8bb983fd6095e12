// Fetches contents into new files, verified by SHA-1, with the net queue's worker only moving
// bytes: what it receives is gathered into pieces of up to 512 KiB, each handed, without a
// further copy, to threads of the engine that write it (pwrite, at its offset) and hash it in
// order behind the writes (a small content's piece is handed on with its verdict when its
// answer ends, as one). Bytes on their way are bounded (the receiving thread waits when they
// reach the limit). A large content is fetched as several Range requests into one file, falling
// back to one request when the server ignores Range or a range comes back wrong; a content
// whose bytes do not match is fetched again whole, at most 4 attempts in all. A download an
// earlier run left unfinished goes on with a Range request from where it stopped (started over
// when the server sends the whole). A content may also be rebuilt from a chunked copy: the
// chunks an installed file holds are copied from it, the runs of the others fetched with Range
// requests (the whole chunked copy in one request when nothing is installed), their chunks
// decoded on all the engine's threads as they arrive and written by one, the whole checked by
// SHA-1 (a rebuild that fails it is searched for the chunk that does not match its hash, for
// the log); such a fetch has one attempt, and the caller downloads the content whole when it
// fails. Any thread may call fetch(); the callbacks come from the engine's or the queue's
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "chunks/chunk_index.h"
#include "chunks/delta_plan.h"
#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "engine/task_pool.h"

namespace engine {

// Where a content is rebuilt from: the chunked copy at `url`, laid out as `index` says, and
// the installed file whose chunks `plan` names.
struct ChunkedCopy {
  std::string url;
  chunks::ChunkIndex index;
  chunks::DeltaPlan plan;
  brelin::filesystem::path installed;
};

struct ContentToFetch {
  std::string url;
  std::string sha1;    // of the bytes as downloaded
  std::uint64_t size;  // as downloaded; more bytes than this stop the transfer
  brelin::filesystem::path destination;  // a new file, made with create_file
  // Bytes at the start of the destination kept from an earlier run (a file of ours, shorter
  // than `size`): only the rest is fetched, and the SHA-1 covers them too.
  std::uint64_t kept = 0;
  // When set, the content (url, sha1 and size are then those of the raw content) is rebuilt
  // from it instead of fetched whole.
  std::shared_ptr<const ChunkedCopy> chunked = nullptr;
};

// How a fetch ended: verified, or the first error of making or writing its file, or the
// outcome of the transfer that failed it (a transfer that succeeded but whose bytes did not
// match ends Failed with its HTTP code and no problem).
struct FetchResult {
  bool verified = false;
  std::error_code fileError;
  brelin::net::NetRequest::Status status = brelin::net::NetRequest::Pending;
  std::int32_t httpCode = -100;
  brelin::net::TransferProblem problem = brelin::net::TransferProblem::None;
  std::string reason;  // why a rebuild from chunks failed, for the log
};

class TransferEngine {
 public:
  struct Options {
    // Received and not yet written and hashed: what the hand-over costs in memory. In pieces
    // of 512 KiB, 3 MiB keep a 1 GiB install as fast as 4 MiB did (within the noise of a busy
    // machine) at 1 MiB less resident.
    std::uint64_t bufferedBytes = 3u << 20;
    unsigned threads = 0;                     // 0: as many as the process may use, 2 to 8
    // Contents this large are fetched in ranges, of at least rangeSize and at most 8 a
    // content. Only very large ones by default: on one connection (HTTP/2, or loopback) the
    // ranges gain nothing and their writers wait for each other on the file (a 1 GiB install
    // here: 2.7 s in 8 ranges, 1.9 to 2.4 s whole). They pay where one connection is slow.
    std::uint64_t rangesFrom = 2ull << 30;
    std::uint64_t rangeSize = 256u << 20;
  };
  using Progress = std::function<void(long long received, long long total)>;
  using Done = std::function<void(const FetchResult& result)>;

  // `fs` and `queue` outlive the engine.
  TransferEngine(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue, Options options);
  TransferEngine(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue)
      : TransferEngine(fs, queue, Options{}) {}
  // Waits until every content fetched has called its Done.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // `done` is called exactly once: verified when the file at the destination holds exactly
  // the content, closed; otherwise the file holds whatever the last attempt wrote.
  void fetch(ContentToFetch content, Progress progress, Done done);

  // The most bytes that were on their way at once.
  std::uint64_t peakBuffered() const { return budget_.peak(); }

 private:
  friend class ContentFetch;

  void finished();

  const brelin::filesystem::base_filesystem& fs_;
  brelin::net::NetQueue& queue_;
  const Options options_;
  BufferBudget budget_;
  // The capacity of the pieces the queue's worker is filling across calls (a small
  // content's, until its answer ends), taken from the budget: at most half of it, so that a
  // piece waiting for room waits only on pieces handed on, which drain without it.
  std::atomic<std::uint64_t> filling_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  int outstanding_ = 0;
  // Declared before the pool, which goes first: its threads may still be leaving a job of
  // these when the last content has ended.
  Strand creates_{pool_};
  // The buffers chunks are decoded into, two per thread: a decoded run waits in one for its
  // content's writer.
  BufferSlots decodes_;
  TaskPool pool_;
};

}  // namespace engine
