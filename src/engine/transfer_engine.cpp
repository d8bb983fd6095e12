#include "engine/transfer_engine.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "chunks/chunk_codec.h"
#include "codec/sha1.h"
#include "log/log_stream.h"
#include "platform/platform.h"
#include "util/processors.h"
#include "report/streams.h"
#include "util/strings.h"

using brelin::filesystem::file_handle;
using brelin::net::NetHandler;
using brelin::net::NetRequest;

namespace engine {

namespace {

constexpr int maxAttempts = 4;   // of a content, each from its first byte
constexpr int rangeRetries = 3;  // of one range, each going on where the last one stopped
constexpr std::size_t maxRanges = 8;
constexpr std::size_t readBackSize = 256 * 1024;
// A range this long is received in pieces of up to largeReceive: fewer calls, allocations and
// hand-overs.
constexpr std::uint64_t largeReceiveFrom = 16u << 20;
constexpr std::uint64_t largeReceive = 512 * 1024;
// A content this large has its writes on a strand of their own, ahead of the hashing.
constexpr std::uint64_t separateHashFrom = 1u << 20;
// A content this large has its file's blocks allocated in one call before it is written,
// rather than page by page as the writes reach them (ext4's delayed allocation: about a tenth
// of the writer's time in a 1 GiB install).
constexpr std::uint64_t reserveFrom = 1u << 20;
// A content up to this large fetched whole fills a piece that is handed on when its answer
// has ended, then written, hashed and judged in one job: one hand-over a content instead of
// one a piece and one for the verdict.
constexpr std::uint64_t holdUpTo = 64 * 1024;
// The chunks of a chunked copy are decoded on any of the engine's threads, in runs of about
// this many decoded bytes: each run is one job and one write.
constexpr std::size_t decodeRun = 128 * 1024;

// Decoding chunks keeps every thread busy: more threads than the processors the process may
// use only take turns on them.
unsigned threadsFor(const TransferEngine::Options& options) {
  return options.threads != 0 ? options.threads : std::clamp(utils::usableProcessors(), 2u, 8u);
}

std::string rangeHeader(std::uint64_t first, std::uint64_t end) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

// The value of a response header, named in any case (HTTP/2 names are lower case).
const std::string* headerOf(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::compareNoCase(key, name)) return &value;
  }
  return nullptr;
}

// Whether "Content-Range: bytes FIRST-LAST/TOTAL" names exactly [first, end) of `total`.
bool rangeIs(const std::string& value, std::uint64_t first, std::uint64_t end, std::uint64_t total) {
  char unit[8] = {};
  unsigned long long a = 0, b = 0, t = 0;
  return std::sscanf(value.c_str(), " %7[a-z] %llu-%llu/%llu", unit, &a, &b, &t) == 4 &&
         std::strcmp(unit, "bytes") == 0 && a == first && b + 1 == end && t == total;
}

// Received bytes on their way to the file and the hash; counted against the budget while
// they live.
struct Chunk {
  // Waits for room in the budget for `room` bytes. Large ones take a buffer of the one large
  // size, which the budget recycles.
  Chunk(BufferBudget& counted, std::uint64_t at, std::size_t room)
      : budget(counted), offset(at), capacity(capacityFor(room)), bytes(counted.take(capacity)) {}
  Chunk(BufferBudget& counted, std::uint64_t at, const char* data, std::size_t length) : Chunk(counted, at, length) {
    append(data, length);
  }
  ~Chunk() {
    handedOn();
    budget.give(std::move(bytes), capacity);
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  static std::size_t capacityFor(std::size_t room) {
    return room > largeReceive / 8 && room <= largeReceive ? largeReceive : room;
  }
  std::size_t room() const { return capacity - size; }
  void append(const char* data, std::size_t length) {
    std::memcpy(bytes.get() + size, data, length);
    size += length;
  }
  // A piece filled across calls counts in the receiving side's share of the budget until it
  // is handed on, or let go with its transfer however that ended.
  void handedOn() {
    if (share != nullptr) *share -= capacity;
    share = nullptr;
  }

  BufferBudget& budget;
  std::atomic<std::uint64_t>* share = nullptr;
  const std::uint64_t offset;
  std::size_t size = 0;  // filled on the receiving side before it is handed on
  const std::size_t capacity;
  std::unique_ptr<char[]> bytes;
};

// Consecutive chunks [first, last] of a chunked copy whose frames have all arrived: the first
// one's in `carried` when it began in an earlier piece, the others back to back in `piece`
// from `at`. The piece stays counted against the budget until they are decoded.
struct DecodeJob {
  std::shared_ptr<Chunk> piece;
  std::string carried;
  std::size_t at = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

}  // namespace

// One content on its way: its ranges (one, for a content fetched whole), the file they are
// written into and the hash computed in order behind the writes. The receiving side runs on
// the queue's worker; writes run on one strand per range, the hash and every change of the
// attempt on the content's own strand.
class ContentFetch : public std::enable_shared_from_this<ContentFetch> {
 public:
  ContentFetch(TransferEngine& engine, ContentToFetch content, TransferEngine::Progress progress,
               TransferEngine::Done done)
      : engine_(engine),
        content_(std::move(content)),
        progress_(std::move(progress)),
        done_(std::move(done)),
        hashes_(engine.pool_) {}

  // Makes the file and queues the first request. Files are made one at a time, on a strand
  // of the engine's: made at once in one folder, they would wait for each other on it.
  void begin() {
    engine_.creates_.post(shared_from_this(), [this] { start(); });
  }

  // On the queue's worker.
  bool receive(std::size_t range, NetRequest* request, const char* data, std::size_t size);
  int decide(std::size_t range, NetRequest* request, NetHandler::Conclude conclude);
  void reportProgress() const {
    if (progress_) progress_(received_.load(), total_.load());
  }

 private:
  struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t received = 0;  // bytes of this range handed on, kept across its retries
    int retries = 0;
    bool checked = false;  // the answer of this attempt was looked at
    std::weak_ptr<NetRequest> request;
    // A run of chunks [chunk, last] of a chunked copy, cut into frames as it arrives: the
    // next chunk whose frame is awaited and the bytes of it so far.
    std::size_t chunk = 0;
    std::size_t last = 0;
    std::string frame;
    // The receiving side's piece being filled: libcurl hands over at most 16 KiB a call, and
    // a hand-over, a write and a hash step per call would cost more than the bytes do.
    std::shared_ptr<Chunk> filling;
  };

  // The most an answer for that range may carry: the rest of the content (or of its chunked
  // copy) from where the range goes on (a server that ignores Range sends it whole).
  // receive() holds each range to its own end; this bound stops the transfer itself, also on
  // a stated length.
  std::int64_t bytesFrom(const Range& range) const {
    // A kept download's server may send the whole content, which starts it over.
    if (resumed_) return static_cast<std::int64_t>(content_.size);
    const std::uint64_t total = chunked_ ? content_.chunked->index.objectSize : content_.size;
    return static_cast<std::int64_t>(total - (range.begin + range.received));
  }
  void start();
  // The ranges of this attempt: chunks of a chunked copy on the first, the rest of a kept
  // download when `resume` and the engine was given one, else the content.
  void plan(bool resume);
  void queueRange(std::size_t index);
  bool receiveAnswer(std::size_t index, NetRequest* request);
  void startOver(Range& range);
  void abortAll();
  // On the queue's worker: the received bytes into the range's piece, handing on each one
  // filled (a small content's, with its verdict); startFilling gives a piece for the rest of
  // the range unless the pieces being filled hold their whole share of the budget;
  // takeFilling takes it out of its range, handOn gives it on to its writer (or decoders).
  void fill(std::size_t index, const char* data, std::size_t size);
  std::shared_ptr<Chunk> startFilling(std::uint64_t at, std::size_t rest);
  std::shared_ptr<Chunk> takeFilling(std::size_t index);
  void handOn(std::size_t index);
  void deliver(std::size_t index, std::shared_ptr<Chunk> chunk);
  // Writes the chunk, then hashes it on the content's strand.
  void writeThenHash(std::shared_ptr<Chunk> chunk, Strand& strand);
  // Writes the chunk at its offset unless a write of the attempt failed before; a failure
  // ends the attempt.
  void write(const Chunk& chunk);
  // Runs `job` on the content's strand once every write of the range handed on so far is done.
  void afterWrites(std::size_t range, std::function<void()> job);
  bool openFile();
  bool openKept();
  void reserve();
  void closeFile();
  // On the queue's worker: the frames of a piece of a chunk run, cut into jobs that decode,
  // check and write them on any of the engine's threads.
  void cutFrames(std::size_t range, const std::shared_ptr<Chunk>& piece);
  void postDecode(std::shared_ptr<DecodeJob> job);
  // On any thread, into a buffer of the engine's: the job's chunks, then handed to the
  // content's writer.
  void decode(DecodeJob& job, std::vector<char> out);
  // On the content's write strand.
  void writeDecoded(std::uint64_t begin, const std::vector<char>& out, std::size_t size);
  // Runs `job` on the content's strand once every decode posted so far has written its bytes.
  void afterDecodes(std::function<void()> job);
  void decodeEnded();
  void chunkFailed(std::string reason);

  // On the content's strand.
  void hash(const std::shared_ptr<Chunk>& chunk);
  void written(std::uint64_t begin, std::uint64_t end);
  void copyInstalledChunks();
  void catchUp();
  // Why a rebuilt file whose SHA-1 is wrong is wrong: the first chunk in it that does not
  // match its hash, read back from the file; else the chunks are true and the index is not.
  std::string damagedChunk();
  void rangeEnded(bool complete);
  void endWhole(bool transferred, NetRequest* request, const NetHandler::Conclude& conclude);
  bool restart();
  // The last attempt was aborted by someone else than the fetch itself.
  bool stoppedFromOutside();
  void end(bool verified);
  // What failed the attempt: a transfer (refused by us when it succeeded), or the file.
  void failedBy(const NetRequest& request, bool refused);
  void fileFailed(const std::error_code& ec);

  TransferEngine& engine_;
  const ContentToFetch content_;
  const TransferEngine::Progress progress_;
  const TransferEngine::Done done_;

  Strand hashes_;
  // One per range, kept for the whole fetch; none for a small content, whose bytes are
  // written and hashed on its own strand (a hand-over would cost more than the hashing).
  std::vector<std::unique_ptr<Strand>> writes_;
  Strand& writes(std::size_t range) { return writes_.empty() ? hashes_ : *writes_[range]; }
  std::vector<Range> ranges_;
  bool ranged_ = false;
  bool chunked_ = false;  // this attempt rebuilds the content from chunks
  bool resumed_ = false;  // this attempt goes on from the kept bytes
  std::atomic<long long> total_{0};  // the bytes this attempt fetches, for the progress
  bool othersQueued_ = false;
  std::atomic<bool> broken_{false};      // an answer that cannot be used: the attempt fails
  std::atomic<bool> writeFailed_{false};
  std::atomic<long long> received_{0};
  std::atomic<std::size_t> started_{0};  // ranges queued in this attempt
  bool holds_ = false;                   // this attempt's piece is handed on when its answer ends
  std::mutex requestsMutex_;             // around the ranges' request pointers, for aborting
  std::mutex decodesMutex_;              // around the two below
  int decoding_ = 0;                     // decode jobs posted and not yet ended
  std::vector<std::function<void()>> afterDecodes_;

  // The content's strand only.
  int attempt_ = 0;
  std::size_t ended_ = 0;
  bool anyIncomplete_ = false;
  file_handle file_;
  SHA1 sha1_;
  std::uint64_t hashed_ = 0;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // written beyond hashed_: begin -> end
  std::vector<char> readBack_;

  // Set where the failure is seen (the queue's worker, the strands), read at the end.
  std::mutex outcomeMutex_;
  FetchResult outcome_;
};

namespace {

class RangeHandler : public NetHandler {
 public:
  RangeHandler(std::shared_ptr<ContentFetch> fetch, std::size_t range) : fetch_(std::move(fetch)), range_(range) {}
  bool write(NetRequest* request, const char* data, std::size_t length) override {
    return fetch_->receive(range_, request, data, length);
  }
  void progress(NetRequest*, long long, long long) override { fetch_->reportProgress(); }
  int decide(NetRequest* request, Conclude conclude) override {
    return fetch_->decide(range_, request, std::move(conclude));
  }

 private:
  const std::shared_ptr<ContentFetch> fetch_;
  const std::size_t range_;
};

}  // namespace

void ContentFetch::plan(bool resume) {
  const std::uint64_t size = content_.size;
  chunked_ = content_.chunked && attempt_ == 0;
  resumed_ = resume && !chunked_ && content_.kept > 0 && content_.kept < size;
  std::size_t count = 1;
  if (chunked_) {
    count = content_.chunked->plan.ranges.size();
  } else if (!resumed_ && size >= engine_.options_.rangesFrom && engine_.options_.rangeSize > 0) {
    count = static_cast<std::size_t>(std::min<std::uint64_t>(maxRanges, size / engine_.options_.rangeSize));
    count = std::max<std::size_t>(count, 1);
  }
  ranged_ = chunked_ || resumed_ || (count > 1 && attempt_ == 0);
  if (!ranged_) count = 1;
  std::lock_guard lock(requestsMutex_);
  ranges_.assign(count, Range{});
  if (chunked_) {
    for (std::size_t i = 0; i < count; ++i) {
      const chunks::FetchRange& run = content_.chunked->plan.ranges[i];
      ranges_[i].begin = run.begin;
      ranges_[i].end = run.end;
      ranges_[i].chunk = run.first;
      ranges_[i].last = run.last;
    }
  } else {
    const std::uint64_t length = (size + count - 1) / count;
    for (std::size_t i = 0; i < count; ++i) {
      ranges_[i].begin = std::min<std::uint64_t>(size, i * length);
      ranges_[i].end = std::min<std::uint64_t>(size, (i + 1) * length);
    }
    if (resumed_) ranges_[0].received = content_.kept;
  }
  // A chunked copy's runs are decoded anywhere and written by one strand: writers of one
  // file would wait for each other on it.
  const std::size_t writers = chunked_ ? 1 : count;
  if (chunked_ || count > 1 || size >= separateHashFrom) {
    while (writes_.size() < writers) writes_.push_back(std::make_unique<Strand>(engine_.pool_));
  }
  holds_ = !ranged_ && writes_.empty() && size <= holdUpTo;
  othersQueued_ = false;
  broken_ = false;
  writeFailed_ = false;
  received_ = resumed_ ? static_cast<long long>(content_.kept) : 0;
  total_ = static_cast<long long>(chunked_ ? content_.chunked->plan.fetchBytes : size);
  started_ = 0;
  ended_ = 0;
  anyIncomplete_ = false;
  sha1_.reset();
  hashed_ = 0;
  ahead_.clear();
  std::lock_guard outcomeLock(outcomeMutex_);
  outcome_ = FetchResult{};
}

bool ContentFetch::openFile() {
  std::error_code ec;
  file_ = engine_.fs_.create_file(content_.destination, false, ec);
  if (ec) {
    REPORT_CRUMB(Update, Error) << "Failed to open file " << content_.destination;
    fileFailed(ec);
    return false;
  }
  reserve();
  return true;
}

bool ContentFetch::openKept() {
  std::error_code ec;
  file_ = engine_.fs_.open_own_file(content_.destination, ec);
  if (ec) {
    REPORT_CRUMB(Update, Warning) << "The part of " << content_.url << " kept by an earlier run cannot be opened ("
                                  << ec.message() << "); it is downloaded from the start.";
    return false;
  }
  REPORT_CRUMB(Update, Info) << "Resuming the download of " << content_.url << " at byte " << content_.kept << " of "
                             << content_.size << ".";
  reserve();
  return true;
}

void ContentFetch::reserve() {
  // Where the filesystem cannot, or the disk is full, the writes find it out themselves.
  std::error_code ignored;
  if (content_.size >= reserveFrom) engine_.fs_.reserve(file_, content_.size, ignored);
}

void ContentFetch::chunkFailed(std::string reason) {
  std::lock_guard lock(outcomeMutex_);
  if (outcome_.reason.empty()) outcome_.reason = std::move(reason);
}

void ContentFetch::failedBy(const NetRequest& request, bool refused) {
  std::lock_guard lock(outcomeMutex_);
  outcome_.status = refused ? NetRequest::Failed : request.status;
  outcome_.httpCode = request.httpCode;
  outcome_.problem = refused ? brelin::net::TransferProblem::None : request.problem;
}

void ContentFetch::fileFailed(const std::error_code& ec) {
  std::lock_guard lock(outcomeMutex_);
  if (!outcome_.fileError) outcome_.fileError = ec;
}

void ContentFetch::closeFile() {
  std::error_code ignored;
  if (file_) engine_.fs_.close_file(file_, ignored);
}

void ContentFetch::start() {
  plan(true);
  if (resumed_ && !openKept()) plan(false);
  if (!resumed_ && !openFile()) {
    end(false);
    return;
  }
  const auto self = shared_from_this();
  if (chunked_) {
    // The chunks the installed file holds are copied ahead of the decoded ones' hashing.
    hashes_.post(self, [this] { copyInstalledChunks(); });
    if (ranges_.empty()) return;  // nothing to fetch: the copy ends the fetch
  } else if (resumed_) {
    hashes_.post(self, [this] {
      ahead_[0] = content_.kept;
      catchUp();
    });
  }
  queueRange(0);
}

void ContentFetch::queueRange(std::size_t index) {
  Range& range = ranges_[index];
  auto request = std::make_shared<NetRequest>(content_.url);
  // libcurl keeps the buffer for the whole transfer: large ones for the few large contents.
  if (range.end - range.begin >= largeReceiveFrom) request->receiveBufferSize = largeReceive;
  // A chunked copy fetched whole, as a fresh install may, is asked for without a Range.
  const bool wholeCopy = chunked_ && range.begin == 0 && range.end == content_.chunked->index.objectSize;
  if (ranged_ && !wholeCopy) request->headers["Range"] = rangeHeader(range.begin + range.received, range.end);
  request->maxBytes = bytesFrom(range);
  request->setHandler(std::make_shared<RangeHandler>(shared_from_this(), index));
  {
    std::lock_guard lock(requestsMutex_);
    range.request = request;
  }
  ++started_;
  engine_.queue_.queue_action(std::move(request));
}

void ContentFetch::abortAll() {
  std::lock_guard lock(requestsMutex_);
  for (const Range& range : ranges_) {
    if (const auto request = range.request.lock()) request->abortRequested = 1;
  }
}

bool ContentFetch::receive(std::size_t index, NetRequest* request, const char* data, std::size_t size) {
  Range& range = ranges_[index];
  if (broken_ || writeFailed_) return true;  // the attempt has failed: its transfers stop
  if (!range.checked) {
    range.checked = true;
    if (ranged_ && !receiveAnswer(index, request)) {
      broken_ = true;
      abortAll();
      return true;
    }
  }
  // More than was asked for: the answer is not the content.
  if (size > range.end - (range.begin + range.received)) {
    broken_ = true;
    return true;
  }
  if (size > 0) fill(index, data, size);
  return false;
}

void ContentFetch::fill(std::size_t index, const char* data, std::size_t size) {
  Range& range = ranges_[index];
  while (size > 0) {
    const std::uint64_t at = range.begin + range.received;
    if (!range.filling) {
      const auto rest = static_cast<std::size_t>(std::min<std::uint64_t>(largeReceive, range.end - at));
      // Bytes that end the range go on as they are, unless they wait for the verdict.
      if ((size >= rest && !holds_) || !(range.filling = startFilling(at, rest))) {
        range.received += size;
        received_ += static_cast<long long>(size);
        deliver(index, std::make_shared<Chunk>(engine_.budget_, at, data, size));
        return;
      }
    }
    const std::size_t part = std::min(size, range.filling->room());
    range.filling->append(data, part);
    range.received += part;
    received_ += static_cast<long long>(part);
    data += part;
    size -= part;
    if (range.filling->room() == 0 && !holds_) handOn(index);
  }
}

std::shared_ptr<Chunk> ContentFetch::startFilling(std::uint64_t at, std::size_t rest) {
  std::atomic<std::uint64_t>& filling = engine_.filling_;
  const std::size_t capacity = Chunk::capacityFor(rest);
  if (filling + capacity > engine_.options_.bufferedBytes / 2) return nullptr;
  filling += capacity;
  auto piece = std::make_shared<Chunk>(engine_.budget_, at, rest);
  piece->share = &filling;
  return piece;
}

std::shared_ptr<Chunk> ContentFetch::takeFilling(std::size_t index) {
  std::shared_ptr<Chunk> chunk = std::move(ranges_[index].filling);  // leaves it empty
  if (chunk) chunk->handedOn();
  return chunk && chunk->size > 0 ? chunk : nullptr;
}

void ContentFetch::handOn(std::size_t index) {
  if (std::shared_ptr<Chunk> chunk = takeFilling(index)) deliver(index, std::move(chunk));
}

void ContentFetch::deliver(std::size_t index, std::shared_ptr<Chunk> chunk) {
  if (chunked_) {
    cutFrames(index, chunk);
    return;
  }
  writeThenHash(std::move(chunk), writes(index));
}

void ContentFetch::writeThenHash(std::shared_ptr<Chunk> chunk, Strand& strand) {
  const auto self = shared_from_this();
  strand.post(self, [this, self, chunk = std::move(chunk), &strand]() mutable {
    write(*chunk);
    // The chunk goes on to the hash; this job keeps no hold on it.
    if (&strand == &hashes_) {
      hash(chunk);
      chunk.reset();
    } else {
      hashes_.post(self, [this, c = std::move(chunk)] { hash(c); });
    }
  });
}

void ContentFetch::write(const Chunk& chunk) {
  if (writeFailed_) return;
  std::error_code ec;
  if (!engine_.fs_.write_at(file_, chunk.offset, chunk.bytes.get(), chunk.size, ec)) {
    writeFailed_ = true;
    fileFailed(ec);
    abortAll();
  }
}

// Whether the first answer of a range's attempt can be used, looking at its Content-Range.
bool ContentFetch::receiveAnswer(std::size_t index, NetRequest* request) {
  Range& range = ranges_[index];
  const std::string* answered = headerOf(request->responseHeaders, "Content-Range");
  const std::uint64_t from = range.begin + range.received;
  if (chunked_) {
    const std::uint64_t total = content_.chunked->index.objectSize;
    const bool wholeAsked = from == 0 && range.end == total;
    if (answered == nullptr ? !wholeAsked : !rangeIs(*answered, from, range.end, total)) {
      chunkFailed(answered == nullptr ? "the server ignored the Range header" : "the server answered another range");
      return false;
    }
  } else if (answered == nullptr && index == 0 && (range.received == 0 || (resumed_ && range.received == content_.kept))) {
    // The server ignored Range: this answer is the whole content, and the only request.
    if (resumed_) startOver(range);
    ranged_ = false;
    range.end = content_.size;
    return true;
  } else if (answered == nullptr || !rangeIs(*answered, from, range.end, content_.size)) {
    return false;
  }
  if (index == 0 && !othersQueued_) {
    othersQueued_ = true;
    for (std::size_t i = 1; i < ranges_.size(); ++i) queueRange(i);
  }
  return true;
}

// A kept download whose server sent the whole: the bytes kept are written and hashed again.
void ContentFetch::startOver(Range& range) {
  REPORT_CRUMB(Update, Info) << "The server sent the whole of " << content_.url << "; its download starts over.";
  resumed_ = false;
  range.received = 0;
  received_ = 0;
  hashes_.post(shared_from_this(), [this] {
    sha1_.reset();
    hashed_ = 0;
    ahead_.clear();
  });
}

void ContentFetch::afterWrites(std::size_t range, std::function<void()> job) {
  if (chunked_) {
    afterDecodes(std::move(job));
    return;
  }
  const auto self = shared_from_this();
  if (writes_.empty()) {
    hashes_.post(self, std::move(job));
    return;
  }
  writes_[range]->post(self, [this, self, job = std::move(job)] { hashes_.post(self, job); });
}

int ContentFetch::decide(std::size_t index, NetRequest* request, NetHandler::Conclude conclude) {
  // The answer has ended: the bytes of its last piece go on before anything is judged.
  std::shared_ptr<Chunk> last = takeFilling(index);
  const bool transferred = request->status == NetRequest::Succeeded;
  // Stopped for carrying more than the content: not an answer to retry.
  if (request->overLimit) broken_ = true;
  if (last && holds_) {
    // Written, hashed and judged in one job.
    hashes_.post(shared_from_this(), [this, last = std::move(last), transferred, request,
                                      conclude = std::move(conclude)]() mutable {
      write(*last);
      hash(last);
      last.reset();
      endWhole(transferred, request, conclude);
    });
    return NetHandler::Later;
  }
  if (last) deliver(index, std::move(last));
  if (!ranged_) {
    // Fetched whole: the verdict waits for the last bytes to be written and hashed.
    afterWrites(index, [this, transferred, request, conclude = std::move(conclude)] {
      endWhole(transferred, request, conclude);
    });
    return NetHandler::Later;
  }
  Range& range = ranges_[index];
  const bool complete = transferred && !broken_ && range.begin + range.received == range.end;
  int verdict = NetHandler::Done;
  if (!complete) {
    failedBy(*request, transferred || broken_);
    if (chunked_ && !broken_ && !writeFailed_ && range.retries >= rangeRetries) {
      chunkFailed("a range could not be fetched (HTTP " + std::to_string(request->httpCode) + ")");
    }
    if (!broken_ && !writeFailed_ && range.retries < rangeRetries && request->status != NetRequest::Aborted) {
      ++range.retries;
      range.checked = false;
      request->headers["Range"] = rangeHeader(range.begin + range.received, range.end);
      request->maxBytes = bytesFrom(range);
      return NetHandler::Retry;
    }
    abortAll();
    verdict = NetHandler::Fail;
  }
  afterWrites(index, [this, complete] { rangeEnded(complete); });
  return verdict;
}

void ContentFetch::hash(const std::shared_ptr<Chunk>& chunk) {
  if (writeFailed_ || broken_) return;
  if (chunk->offset == hashed_) {
    sha1_.update(chunk->bytes.get(), static_cast<unsigned long>(chunk->size));
    hashed_ += chunk->size;
    catchUp();
    return;
  }
  const std::uint64_t begin = chunk->offset;
  const std::uint64_t end = begin + chunk->size;
  auto next = ahead_.lower_bound(begin);
  if (next != ahead_.begin()) {
    auto before = std::prev(next);
    if (before->second == begin) {
      before->second = end;
      return;
    }
  }
  ahead_[begin] = end;
}

void ContentFetch::cutFrames(std::size_t index, const std::shared_ptr<Chunk>& piece) {
  if (broken_ || writeFailed_) return;
  Range& range = ranges_[index];
  const std::vector<chunks::IndexedChunk>& chunks = content_.chunked->index.chunks;
  const char* data = piece->bytes.get();
  const std::size_t size = piece->size;
  std::size_t at = 0;
  auto job = std::make_shared<DecodeJob>();
  job->piece = piece;
  std::size_t decoded = 0;  // by the job so far
  if (!range.frame.empty()) {
    const std::size_t packed = chunks[range.chunk].packedLength;
    at = std::min<std::size_t>(size, packed - range.frame.size());
    range.frame.append(data, at);
    if (range.frame.size() < packed) return;
    job->carried = std::move(range.frame);
    range.frame.clear();
    job->first = job->last = range.chunk;
    decoded = chunks[range.chunk++].length;
  }
  job->at = at;
  while (at < size) {
    // The receiving side never hands on more than the run's frames.
    if (range.chunk > range.last) {
      broken_ = true;
      abortAll();
      return;
    }
    const chunks::IndexedChunk& c = chunks[range.chunk];
    if (size - at < c.packedLength) {
      range.frame.assign(data + at, size - at);
      break;
    }
    if (decoded > 0 && decoded + c.length > decodeRun) {
      postDecode(std::move(job));
      job = std::make_shared<DecodeJob>();
      job->piece = piece;
      job->at = at;
      decoded = 0;
    }
    if (decoded == 0) job->first = range.chunk;
    job->last = range.chunk++;
    decoded += c.length;
    at += c.packedLength;
  }
  if (decoded > 0) postDecode(std::move(job));
}

void ContentFetch::postDecode(std::shared_ptr<DecodeJob> job) {
  {
    std::lock_guard lock(decodesMutex_);
    ++decoding_;
  }
  engine_.decodes_.post([this, self = shared_from_this(), job = std::move(job)](std::vector<char> out) {
    decode(*job, std::move(out));
  });
}

void ContentFetch::decode(DecodeJob& job, std::vector<char> out) {
  const std::vector<chunks::IndexedChunk>& chunks = content_.chunked->index.chunks;
  const std::uint64_t begin = chunks[job.first].offset;
  const std::uint64_t end = chunks[job.last].offset + chunks[job.last].length;
  const auto size = static_cast<std::size_t>(end - begin);
  bool decoded = !broken_ && !writeFailed_;
  if (decoded && out.size() < size) out.resize(size);
  const char* packed = job.piece->bytes.get() + job.at;
  for (std::size_t i = job.first; decoded && i <= job.last; ++i) {
    const chunks::IndexedChunk& c = chunks[i];
    std::string_view frame = job.carried;
    if (i > job.first || frame.empty()) {
      frame = std::string_view(packed, c.packedLength);
      packed += c.packedLength;
    }
    // Fetched chunks are not hashed one by one: the SHA-1 of the whole covers their bytes,
    // and only a rebuild that fails it looks for the chunk to blame (damagedChunk).
    if (!chunks::decompressChunk(frame, out.data() + (c.offset - begin), c.length)) {
      chunkFailed("chunk " + std::to_string(i) + " cannot be decoded");
      broken_ = true;
      abortAll();
      decoded = false;
    }
  }
  // The received bytes are let go at once; the decoded ones wait for the writer.
  job.piece.reset();
  job.carried = std::string();
  if (!decoded) {
    engine_.decodes_.give(std::move(out));
    decodeEnded();
    return;
  }
  writes_[0]->post(shared_from_this(), [this, begin, size, out = std::move(out)]() mutable {
    writeDecoded(begin, out, size);
    engine_.decodes_.give(std::move(out));
    decodeEnded();
  });
}

void ContentFetch::writeDecoded(std::uint64_t begin, const std::vector<char>& out, std::size_t size) {
  if (broken_ || writeFailed_) return;
  std::error_code ec;
  if (!engine_.fs_.write_at(file_, begin, out.data(), size, ec)) {
    writeFailed_ = true;
    fileFailed(ec);
    abortAll();
    return;
  }
  hashes_.post(shared_from_this(), [this, begin, end = begin + size] { written(begin, end); });
}

void ContentFetch::afterDecodes(std::function<void()> job) {
  {
    std::lock_guard lock(decodesMutex_);
    if (decoding_ > 0) {
      afterDecodes_.push_back(std::move(job));
      return;
    }
  }
  hashes_.post(shared_from_this(), std::move(job));
}

void ContentFetch::decodeEnded() {
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(decodesMutex_);
    if (--decoding_ > 0) return;
    jobs.swap(afterDecodes_);
  }
  const auto self = shared_from_this();
  for (std::function<void()>& job : jobs) hashes_.post(self, std::move(job));
}

void ContentFetch::written(std::uint64_t begin, std::uint64_t end) {
  if (writeFailed_ || broken_) return;
  // A run may cover chunks the installed file gave too (a range bridges small gaps).
  std::uint64_t& known = ahead_[begin];
  known = std::max(known, end);
  catchUp();
}

void ContentFetch::copyInstalledChunks() {
  const ChunkedCopy& copy = *content_.chunked;
  std::error_code ec;
  file_handle from;
  std::vector<char> bytes;
  for (std::size_t i = 0; i < copy.index.chunks.size() && !ec && !writeFailed_ && !broken_; ++i) {
    if (!copy.plan.local[i]) continue;
    const chunks::IndexedChunk& c = copy.index.chunks[i];
    if (!from) from = engine_.fs_.open_file(copy.installed, "rb", ec);
    if (ec) break;
    bytes.resize(c.length);
    if (engine_.fs_.read_at(from, *copy.plan.local[i], bytes.data(), c.length, ec) != c.length) {
      if (!ec) ec = std::make_error_code(std::errc::io_error);  // the file became shorter
      break;
    }
    if (!engine_.fs_.write_at(file_, c.offset, bytes.data(), c.length, ec)) {
      writeFailed_ = true;
      fileFailed(ec);
      break;
    }
    if (c.offset == hashed_) {
      sha1_.update(bytes.data(), c.length);
      hashed_ += c.length;
    } else {
      ahead_[c.offset] = c.offset + c.length;
    }
  }
  std::error_code ignored;
  if (from) engine_.fs_.close_file(from, ignored);
  if (ec && !writeFailed_) {
    chunkFailed("the installed file cannot be read: " + ec.message());
    broken_ = true;
    abortAll();
  } else {
    catchUp();
  }
  if (ranges_.empty()) rangeEnded(true);
}

std::string ContentFetch::damagedChunk() {
  const std::vector<chunks::IndexedChunk>& chunks = content_.chunked->index.chunks;
  std::vector<char> bytes;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const chunks::IndexedChunk& c = chunks[i];
    bytes.resize(c.length);
    std::error_code ec;
    if (engine_.fs_.read_at(file_, c.offset, bytes.data(), c.length, ec) != c.length) break;
    if (chunks::hashChunk(reinterpret_cast<const unsigned char*>(bytes.data()), c.length) != c.hash) {
      return "chunk " + std::to_string(i) + " does not match its hash";
    }
  }
  return "the rebuilt file has the wrong SHA-1";
}

void ContentFetch::catchUp() {
  // Bytes written ahead of the hash were let go: they are read back from the file.
  while (!ahead_.empty() && ahead_.begin()->first <= hashed_) {
    const std::uint64_t end = ahead_.begin()->second;
    ahead_.erase(ahead_.begin());
    if (readBack_.empty() && end > hashed_) readBack_.resize(readBackSize);
    while (hashed_ < end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(readBack_.size(), end - hashed_));
      std::error_code ec;
      const std::size_t got = engine_.fs_.read_at(file_, hashed_, readBack_.data(), want, ec);
      if (ec || got != want) {
        writeFailed_ = true;
        fileFailed(ec ? ec : std::make_error_code(std::errc::io_error));
        return;
      }
      sha1_.update(readBack_.data(), static_cast<unsigned long>(got));
      hashed_ += got;
    }
  }
}

void ContentFetch::rangeEnded(bool complete) {
  anyIncomplete_ = anyIncomplete_ || !complete;
  if (++ended_ < started_.load()) return;
  // Every range of the attempt has ended; none is running.
  const bool whole = !anyIncomplete_ && !writeFailed_ && !broken_ && hashed_ == content_.size;
  if (whole && sha1_.final() == content_.sha1) {
    std::error_code ec;
    engine_.fs_.close_file(file_, ec);
    if (!ec) {
      end(true);
      return;
    }
    fileFailed(ec);
  } else if (whole) {
    if (chunked_) chunkFailed(damagedChunk());
    std::lock_guard lock(outcomeMutex_);
    outcome_.status = NetRequest::Failed;  // every range arrived, and their bytes do not match
    outcome_.problem = brelin::net::TransferProblem::None;
  }
  if (restart()) {
    queueRange(0);
  } else {
    end(false);
  }
}

void ContentFetch::endWhole(bool transferred, NetRequest* request, const NetHandler::Conclude& conclude) {
  if (transferred && !writeFailed_ && sha1_.final() == content_.sha1) {
    std::error_code ec;
    if (engine_.fs_.close_file(file_, ec)) {
      conclude(NetHandler::Done);
      end(true);
      return;
    }
    fileFailed(ec);
  }
  // An answer stopped for being longer than the content was refused, as one that does not match.
  failedBy(*request, transferred || broken_);
  if (!restart()) {
    conclude(NetHandler::Fail);
    end(false);
    return;
  }
  // The same request goes again: whole, and no longer stopped.
  request->headers.erase("Range");
  request->maxBytes = static_cast<std::int64_t>(content_.size);
  request->abortRequested = 0;
  conclude(NetHandler::Retry);
}

bool ContentFetch::restart() {
  closeFile();
  // A rebuild from chunks has one attempt: the caller downloads the content whole. A fetch
  // stopped from outside (the update is cancelled) has ended, its file kept as it is.
  if (chunked_ || stoppedFromOutside() || ++attempt_ >= maxAttempts) return false;
  plan(false);
  return openFile();
}

bool ContentFetch::stoppedFromOutside() {
  std::lock_guard lock(outcomeMutex_);
  return outcome_.status == NetRequest::Aborted && !broken_ && !writeFailed_;
}

void ContentFetch::end(bool verified) {
  closeFile();
  FetchResult result;
  {
    std::lock_guard lock(outcomeMutex_);
    result = outcome_;
  }
  result.verified = verified;
  done_(result);
  engine_.finished();
}

TransferEngine::TransferEngine(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                               Options options)
    : fs_(fs),
      queue_(queue),
      options_(options),
      budget_(options.bufferedBytes, largeReceive),
      decodes_(pool_, 2 * threadsFor(options)),
      pool_(threadsFor(options)) {}

TransferEngine::~TransferEngine() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0; });
}

void TransferEngine::fetch(ContentToFetch content, Progress progress, Done done) {
  {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  auto fetch = std::make_shared<ContentFetch>(*this, std::move(content), std::move(progress), std::move(done));
  fetch->begin();
}

void TransferEngine::finished() {
  std::lock_guard lock(mutex_);
  --outstanding_;
  idle_.notify_all();
}

}  // namespace engine
