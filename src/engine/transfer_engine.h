// Fetches contents into new files, each verified by its size and SHA-1, through the net
// queue, whose worker only moves bytes: a content comes in one of its forms (its raw copy, an
// LZMA copy decoded as it arrives, a rebuild from its chunked copy and the installed file, or
// an LZMA stream an earlier run kept), each a way of feeding the content's verified file.
// A form that fails for good (its copy is damaged, missing or longer than stated) falls back
// to the next, once; a failure of the moment is tried again as the retry policy says. The
// bytes on their way, the decoders' memory and decoded chunks each stay within a budget;
// when received bytes have no room, transfers pause rather than wait. Any thread may call
// fetch() and cancel(); the callbacks come from the engine's or the queue's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "chunks/chunk_index.h"
#include "chunks/delta_plan.h"
#include "engine/forms.h"
#include "engine/pieces.h"
#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "net/retry_policy.h"
#include "threadpool/byte_budget.h"
#include "threadpool/pool.h"
#include "threadpool/strand.h"

namespace engine {

// Where a content is rebuilt from: the chunked copy at `url`, laid out as `index` says, and
// the installed file whose chunks `plan` names.
struct ChunkedCopy {
  std::string url;
  chunks::ChunkIndex index;
  chunks::DeltaPlan plan;
  brelin::filesystem::path installed;
};

// One way to make a content's file: its raw copy, its LZMA copy, a rebuild from its chunked
// copy, an LZMA stream an earlier run kept, or a patch from the installed file.
struct Form {
  using Kind = FormKind;
  Kind kind = Kind::Raw;
  std::string url;                       // Raw, Lzma, Patch; Chunks: the chunked copy's
  std::string sha1;                      // of the bytes as downloaded (Raw: the content's; Patch: none)
  std::uint64_t size = 0;                // as downloaded; more bytes than this stop the transfer
  brelin::filesystem::path destination;  // the file made, with create_file
  bool executable = false;               // its mode
  // Raw: bytes at the start of `destination` an earlier run kept (a file of ours, shorter
  // than `size`): only the rest is fetched. Lzma: bytes of `stream` kept so.
  std::uint64_t kept = 0;
  // Lzma, Patch: where the stream is kept as it arrives, for a later run (empty: not kept);
  // KeptLzma: the stream an earlier run downloaded and verified.
  brelin::filesystem::path stream;
  std::shared_ptr<const ChunkedCopy> chunks;  // Chunks
  // Patch: the installed file the patch was made from, as the inspection found it.
  brelin::filesystem::path base;
  std::uint64_t baseSize = 0;

  static Form of(Kind kind, std::string url, std::string sha1, std::uint64_t size, brelin::filesystem::path destination,
                 bool executable = false) {
    Form form;
    form.kind = kind;
    form.url = std::move(url);
    form.sha1 = std::move(sha1);
    form.size = size;
    form.destination = std::move(destination);
    form.executable = executable;
    return form;
  }
};

struct ContentToFetch {
  std::string sha1;  // of the content
  std::uint64_t size = 0;
  std::vector<Form> forms;  // the preferred first
};

// How a fetch ended: verified (by the form that made its file), or why not: the first error
// of making or writing a file, or the outcome of the transfer that failed the last attempt
// (one whose bytes were refused ends Failed with its HTTP code and no problem), the reason
// the last form failed, and whether the fetch was cancelled.
struct FetchResult {
  bool verified = false;
  std::size_t form = 0;
  std::error_code fileError;
  brelin::net::TransferOutcome transfer;
  std::string reason;
  bool cancelled = false;
};

class ContentFetch;

class TransferEngine {
 public:
  struct Options {
    // Received and not yet written and hashed: what the hand-over costs in memory. Pieces of
    // 512 KiB; measured in bench/README.md.
    std::uint64_t bufferedBytes = 3u << 20;
    // The memory of LZMA decoders working at once (their dictionaries), and of decoded chunks
    // waiting to be hashed.
    std::uint64_t decoderBytes = 32u << 20;
    std::uint64_t decodedChunkBytes = 2u << 20;
    // The memory of patch decoders working at once: each holds about its target (one larger
    // than this runs alone).
    std::uint64_t patchBytes = 128u << 20;
    // Contents this large are fetched in ranges, of at least rangeSize and at most 8 a
    // content: on one connection (HTTP/2, or loopback) ranges gain nothing, and their writers
    // wait for each other on the file; they pay where one connection is slow.
    std::uint64_t rangesFrom = 2ull << 30;
    std::uint64_t rangeSize = 256u << 20;
    brelin::net::RetryPolicy retries{};
  };
  using Progress = std::function<void(long long received, long long total)>;
  using Done = std::function<void(const FetchResult& result)>;

  // `fs`, `queue` and `pool` outlive the engine.
  TransferEngine(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue, Options options,
                 threadpool::Pool& pool = threadpool::Pool::shared());
  TransferEngine(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue)
      : TransferEngine(fs, queue, Options{}) {}
  // Waits until every content fetched has called its Done.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // `done` is called exactly once: verified when the file of the form given in the result
  // holds exactly the content, closed; otherwise the file holds whatever the last attempt
  // wrote.
  void fetch(ContentToFetch content, Progress progress, Done done);
  // Ends every fetch as soon as it can: transfers stop as a cut network would stop them,
  // nothing new starts, and each Done says cancelled.
  void cancel();

  // The most received bytes that were on their way at once.
  std::uint64_t peakBuffered() const { return pieces_->budget().peak(); }

 private:
  friend class ContentFetch;
  friend class ChunkFeed;

  void finished(ContentFetch* fetch);
  // A fetch object comes and goes (it may outlive its Done, in the jobs it leaves).
  void born();
  void gone();

  const brelin::filesystem::base_filesystem& fs_;
  brelin::net::NetQueue& queue_;
  const Options options_;
  threadpool::Pool& pool_;
  const std::shared_ptr<Pieces> pieces_;
  threadpool::ByteBudget decoders_;
  threadpool::ByteBudget decodedChunks_;
  threadpool::ByteBudget patchDecoders_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<ContentFetch>> running_;  // with a Done to call
  int alive_ = 0;
  bool cancelled_ = false;
  // Files are made one at a time, on a strand: made at once in one folder, they would wait
  // for each other on it.
  threadpool::Strand creates_{pool_};
};

}  // namespace engine
