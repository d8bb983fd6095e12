/*
 * Fetches the missing chunks of a content and rebuilds it from them. Pieces arrive on the net
 * worker through deliver() and ended(); cut() splits them into Runs, decode() makes each Run a
 * pool job that decodes and writes it, and landed() hands the bytes to the assembler on the
 * strand. The first range goes out alone, and its answer releases the others. A failure or stop
 * raises stopped_, after which the remaining steps only wind down. Once every started range has
 * ended and no run is in flight, finish() reports the outcome.
 */
#include "engine/chunk_feed.h"

#include <algorithm>

using brelin::net::NetRequest;

namespace engine {

bool contentRangeIs(const std::string& value, std::uint64_t first, std::uint64_t end, std::uint64_t total);
const std::string* contentRangeOf(const NetRequest& request);

namespace {

// Chunks are decoded in runs of about this many decoded bytes: each run is one job and one
// write.
constexpr std::size_t decodeRun = 128 * 1024;

// `end` is one past the last byte, while the header names the last byte itself: first 0 and end
// 100 give bytes=0-99.
std::string rangeHeader(std::uint64_t first, std::uint64_t end) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

}  // namespace

// Consecutive chunks [first, last] whose frames have all arrived: the first one's in
// `carried` when it began in an earlier piece, the others back to back in `piece` from `at`.
// The piece stays counted against the budget until they are decoded.
struct ChunkFeed::Run {
  std::shared_ptr<Piece> piece;
  std::string carried;
  std::size_t at = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  // Also what decode() takes from engine_.decodedChunks_ and landed() gives back. In cut(), 0
  // marks a run with no chunk yet.
  std::size_t decoded = 0;  // bytes
};

class ChunkFeed::Target : public chunks::AssemblyTarget {
 public:
  explicit Target(VerifiedFile& file) : file_(file) {}
  bool write(std::uint64_t offset, const char* data, std::size_t size) override {
    return file_.write(offset, data, size);
  }
  void hash(std::uint64_t offset, const char* data, std::size_t size) override { file_.hash(offset, data, size); }

 private:
  VerifiedFile& file_;
};

// The installed file, opened at its first read; or the file being rebuilt, read back.
class ChunkFeed::Installed : public chunks::ChunkReader {
 public:
  Installed(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path file)
      : fs_(fs), file_(std::move(file)) {}
  ~Installed() override {
    std::error_code ignored;
    if (handle_) fs_.close_file(handle_, ignored);
  }
  bool read(std::uint64_t offset, char* out, std::size_t size) override {
    std::error_code ec;
    if (!handle_) handle_ = fs_.open_file(file_, "rb", ec);
    return !ec && fs_.read_at(handle_, offset, out, size, ec) == size;
  }

 private:
  const brelin::filesystem::base_filesystem& fs_;
  const brelin::filesystem::path file_;
  brelin::filesystem::file_handle handle_;
};

// The assembler borrows *installed_ and *target_, so both are declared, and thus built, before it.
// `copy` has been moved from, hence the reads through copy_.
ChunkFeed::ChunkFeed(TransferEngine& engine, std::shared_ptr<void> owner, threadpool::Strand& strand,
                     VerifiedFile& file, std::shared_ptr<const ChunkedCopy> copy, Ended ended, Progress progress)
    : engine_(engine),
      owner_(std::move(owner)),
      strand_(strand),
      file_(file),
      copy_(std::move(copy)),
      ended_(std::move(ended)),
      progress_(std::move(progress)),
      target_(std::make_unique<Target>(file)),
      installed_(std::make_unique<Installed>(engine.fs_, copy_->installed)),
      assembler_(std::make_unique<chunks::ChunkAssembler>(copy_->index, copy_->plan, *installed_, *target_)) {}

ChunkFeed::~ChunkFeed() = default;

void ChunkFeed::start() {
  if (!assembler_->start()) {
    fail(assembler_->failure() + (copy_->installed.components.empty() ? "" : ": " + copy_->installed.toUnixyPath()));
  }
  const std::vector<chunks::FetchRange>& ranges = copy_->plan.ranges;
  if (ranges.empty() || stopped_) {
    finish();  // nothing to fetch: the installed file gave every chunk
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SourceRange range{ranges[i].begin, ranges[i].end, 0};
    sources_.push_back(std::make_shared<Source>(shared_from_this(), i, engine_.pieces_, engine_.queue_, range, false));
    cuts_.push_back(Cut{ranges[i].first, ranges[i].last, {}});
  }
  retries_.assign(ranges.size(), 0);
  // Only the first range is asked for now; answered() queues the rest once this one is answered as
  // asked.
  queueRange(0);
}

void ChunkFeed::queueRange(std::size_t index) {
  SourceRange& range = sources_[index]->range();
  auto request = sources_[index]->makeRequest(copy_->url);
  // A chunked copy fetched whole, as a fresh install may, is asked for without a Range.
  const bool whole = range.begin == 0 && range.end == copy_->index.objectSize && range.received == 0;
  if (!whole) request->headers["Range"] = rangeHeader(range.position(), range.end);
  if (range.end - range.begin >= (16u << 20)) request->receiveBufferSize = Pieces::large;
  request->maxBytes = static_cast<std::int64_t>(copy_->index.objectSize - range.position());
  // rangeDone() waits for as many ends as are counted here. A stopped feed therefore still queues
  // the request, marked for abort, so that the count has an end to match.
  ++started_;
  if (stopped_) request->abortRequested = 1;
  engine_.queue_.queue_action(std::move(request));
}

void ChunkFeed::stop() {
  stopped_ = true;
  std::lock_guard lock(mutex_);
  for (const auto& source : sources_) source->stop();
}

// Only the first reason is kept: ranges cut off by stop() fail in their turn and must not hide the
// cause. The lock is released first because stop() takes the same non-recursive mutex.
void ChunkFeed::fail(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_.reason.empty()) return;
    failure_.reason = std::move(reason);
  }
  stop();
}

// cut() relies on the bytes being exactly those asked for. An answer without Content-Range passes
// only if the whole object was asked for from byte 0; for an object of 1000 bytes, range 0-400
// answered that way fails the attempt.
bool ChunkFeed::answered(Source& source, NetRequest& request) {
  const SourceRange& range = source.range();
  const std::uint64_t total = copy_->index.objectSize;
  const bool wholeAsked = range.position() == 0 && range.end == total;
  const std::string* answered = contentRangeOf(request);
  if (answered == nullptr ? !wholeAsked : !contentRangeIs(*answered, range.position(), range.end, total)) {
    fail(answered == nullptr ? "the server ignored the Range header" : "the server answered another range");
    return false;
  }
  // A retried first range is answered again; the flag keeps the others from being queued twice.
  if (source.index() == 0 && !othersQueued_) {
    othersQueued_ = true;
    for (std::size_t i = 1; i < sources_.size(); ++i) queueRange(i);
  }
  return true;
}

void ChunkFeed::deliver(Source& source, std::shared_ptr<Piece> piece) { cut(source.index(), piece); }

void ChunkFeed::progressed() {
  {
    std::lock_guard lock(mutex_);
    received_ = receivedBy(sources_);
  }
  if (progress_) progress_(received_);
}

// Pieces of a range must come in order, as each call goes on where the last one ended. If the
// awaited frame has 1000 packed bytes and 600 are held, a piece of 5000 gives its first 400 to
// that frame, which travels in run->carried; the following frames are read in place from offset
// 400.
void ChunkFeed::cut(std::size_t index, const std::shared_ptr<Piece>& piece) {
  if (stopped_) return;
  Cut& cut = cuts_[index];
  const std::vector<chunks::IndexedChunk>& chunks = copy_->index.chunks;
  const char* data = piece->bytes.get();
  const std::size_t size = piece->size;
  std::size_t at = 0;
  auto run = std::make_shared<Run>();
  run->piece = piece;
  if (!cut.frame.empty()) {
    const std::size_t packed = chunks[cut.chunk].packedLength;
    at = std::min<std::size_t>(size, packed - cut.frame.size());
    cut.frame.append(data, at);
    if (cut.frame.size() < packed) return;
    run->carried = std::move(cut.frame);
    cut.frame.clear();
    run->first = run->last = cut.chunk;
    run->decoded = chunks[cut.chunk++].length;
  }
  run->at = at;
  while (at < size) {
    // The source never hands on more than the range's frames.
    if (cut.chunk > cut.last) {
      fail("the server sent more than the range's chunks");
      return;
    }
    const chunks::IndexedChunk& c = chunks[cut.chunk];
    if (size - at < c.packedLength) {
      cut.frame.assign(data + at, size - at);
      break;
    }
    // Two chunks of 50 KiB make a run of 100 KiB; a third would bring it to 150 KiB, so it opens a
    // new run. A single chunk above the limit still forms a run by itself.
    if (run->decoded > 0 && run->decoded + c.length > decodeRun) {
      decode(std::move(run));
      run = std::make_shared<Run>();
      run->piece = piece;
      run->at = at;
    }
    if (run->decoded == 0) run->first = cut.chunk;
    run->last = cut.chunk++;
    run->decoded += c.length;
    at += c.packedLength;
  }
  if (run->decoded > 0) decode(std::move(run));
}

// The run is counted before it is posted, and ended() cuts the last piece before it calls
// afterRuns(), so the end of a range cannot overtake its runs.
void ChunkFeed::decode(std::shared_ptr<Run> run) {
  {
    std::lock_guard lock(mutex_);
    ++decoding_;
  }
  auto job = [self = shared_from_this(), run] {
    std::vector<char> out(run->decoded);
    std::size_t failed = 0;
    const chunks::ChunkIndex& index = self->copy_->index;
    const chunks::DeltaPlan& plan = self->copy_->plan;
    const char* packed = run->piece->bytes.get() + run->at;
    // A stopped feed skips the decoding but still posts to the strand, where landed() returns the
    // budget and lowers decoding_.
    bool ok = !self->stopped_;
    if (ok && !chunks::decodeRun(index, plan, run->first, run->last, run->carried, packed, out.data(), failed)) {
      self->fail("chunk " + std::to_string(failed) + " cannot be decoded");
      ok = false;
    }
    // The received bytes are let go at once; the decoded ones wait for the assembler.
    run->piece.reset();
    run->carried = std::string();
    if (ok) ok = chunks::writeFetched(index, plan, run->first, run->last, out.data(), *self->target_);
    if (!ok) out.clear();
    self->strand_.post(self->owner_,
                       [self, run, out = std::move(out)]() mutable { self->landed(run, std::move(out)); });
  };
  threadpool::Pool& pool = engine_.pool_;
  // Without room in the budget, the callback posts its own copy of the job later, and the worker
  // goes on.
  if (engine_.decodedChunks_.takeOrWait(run->decoded, [&pool, job] { pool.postBulk(job); }))
    pool.postBulk(std::move(job));
}

// Empty bytes mean a failed or stopped run, which the assembler does not see. The count falls only
// after the assembler has the bytes, so the callbacks released here find it up to date.
void ChunkFeed::landed(const std::shared_ptr<Run>& run, std::vector<char> bytes) {
  if (!bytes.empty() && !assembler_->fetched(run->first, run->last, bytes.data())) fail(assembler_->failure());
  bytes = {};
  engine_.decodedChunks_.give(run->decoded);
  std::vector<std::function<void()>> then;
  {
    std::lock_guard lock(mutex_);
    if (--decoding_ == 0) then.swap(afterRuns_);
  }
  for (auto& job : then) strand_.post(owner_, std::move(job));
}

// Waits until decoding_ is 0, so runs of other ranges put `then` off as well. With none in flight
// it is still posted, since rangeDone() uses fields of the strand.
void ChunkFeed::afterRuns(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (decoding_ > 0) {
      afterRuns_.push_back(std::move(then));
      return;
    }
  }
  strand_.post(owner_, std::move(then));
}

int ChunkFeed::ended(Source& source, NetRequest& request, std::shared_ptr<Piece> last) {
  if (last) deliver(source, std::move(last));
  progressed();
  SourceRange& range = source.range();
  const bool complete = request.status == NetRequest::Succeeded && !source.refused() && range.rest() == 0;
  if (!complete) {
    const std::size_t index = source.index();
    // The second argument is the number of the attempt to come: 2 after the first failure, then 3
    // and 4. Bytes already cut are kept, because the new Range starts at range.position().
    if (!source.refused() && !stopped_ && retries_[index] < 3 &&
        engine_.options_.retries.scheduleRetry(request, retries_[index] + 2)) {
      ++retries_[index];
      source.again();
      request.headers["Range"] = rangeHeader(range.position(), range.end);
      request.maxBytes = static_cast<std::int64_t>(copy_->index.objectSize - range.position());
      return brelin::net::NetHandler::Retry;
    }
    {
      std::lock_guard lock(mutex_);
      if (failure_.transfer.status == NetRequest::Pending) {
        failure_.transfer = request.outcome();
        failure_.errorText = request.errorText;
      }
    }
    fail(source.refused() ? "the server sent more than the range's chunks"
                          : "a range could not be fetched (HTTP " + std::to_string(request.httpCode) + ")");
  }
  afterRuns([self = shared_from_this(), complete] { self->rangeDone(complete); });
  return complete ? brelin::net::NetHandler::Done : brelin::net::NetHandler::Fail;
}

void ChunkFeed::rangeDone(bool complete) {
  allComplete_ = allComplete_ && complete;
  // started_ is 1 until the first range is answered. answered() queues all the others before that
  // range ends, so the two counts cannot meet early.
  if (++done_ == started_.load()) finish();
}

void ChunkFeed::finish() {
  AttemptEnd end;
  {
    std::lock_guard lock(mutex_);
    end = failure_;
    sources_.clear();  // each holds the feed
  }
  // Causes are taken in order: a recorded failure, then a rebuild short of chunks, then a wrong
  // whole. Only the last one reads the rebuilt file back.
  if (end.reason.empty() && !assembler_->complete())
    end.reason = assembler_->failure().empty() ? "the rebuild is incomplete" : assembler_->failure();
  if (end.reason.empty() && allComplete_ && file_.verdict()) {
    // Every byte came, and they are not the content: the chunk to blame, for the log.
    Installed rebuilt(engine_.fs_, file_.path());
    end.reason = chunks::ChunkAssembler::blame(copy_->index, rebuilt);
  }
  end.complete = end.reason.empty() && allComplete_;
  ended_(end);
}

}  // namespace engine
