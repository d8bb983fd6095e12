/*
 * Brings one content to disk by trying its forms in turn until one gives verified bytes.
 * startAttempt() prepares the destination and starts a feed, for decoder forms only after their
 * memory is reserved; the feed's end comes back through attemptEnded(), which joins the verdicts
 * of decoder and file. A failure goes through afterFailure(), either to again() for the same form
 * or to nextForm(). form_ and attempt_ say where the fetch stands. Each path leads to end(), which
 * closes the files, reports the result and leaves the engine.
 */
#include "engine/content_fetch.h"

#include <algorithm>

#include "log/log_stream.h"
#include "report/streams.h"

using brelin::net::NetRequest;
using brelin::net::TransferOutcome;
using brelin::net::TransferProblem;
using Kind = engine::Form::Kind;

namespace engine {

namespace {

// A content up to this large, fetched whole in one request, has its bytes held in one piece
// until its answer ends, then written, hashed and judged in one job.
constexpr std::uint64_t holdUpTo = 64 * 1024;
// A content this large has its writes on a strand of their own, ahead of the hashing.
constexpr std::uint64_t separateWritesFrom = 1u << 20;
constexpr std::size_t maxRanges = 8;

// What the server answered, in words for the log.
std::string answerOf(const AttemptEnd& end) {
  // The status is named only when it explains the failure; a broken connection or an answer over
  // its limit is told by errorText.
  if (end.transfer.problem == TransferProblem::None && end.transfer.httpCode >= 400 && !end.transfer.overLimit) {
    return "the server answered HTTP status " + std::to_string(end.transfer.httpCode);
  }
  return end.errorText.empty() ? "the transfer failed" : end.errorText;
}

// An error of the disk, not of the bytes.
bool isFileError(const std::error_code& ec) {
  // Wrong content, a refused stream and a decoder's memory need are blamed on the form, so another
  // may be tried. Other errors end the fetch.
  return ec && ec.category() != contentCategory() && ec != std::errc::no_message_available &&
         ec != std::errc::not_enough_memory;
}

}  // namespace

ContentFetch::ContentFetch(TransferEngine& engine, ContentToFetch content, TransferEngine::Progress progress,
                           TransferEngine::Done done)
    : alive_(engine),
      engine_(engine),
      content_(std::move(content)),
      progress_(std::move(progress)),
      done_(std::move(done)),
      strand_(engine.pool_),
      decoding_(engine.pool_, true) {}

// Gives back decoder memory that no stage took over, as when the fetch is cancelled between the
// reservation and the making of the stage.
ContentFetch::~ContentFetch() {
  if (reserved_ > 0) reservedFrom_->give(reserved_);
}

void ContentFetch::begin() {
  engine_.creates_.post(shared_from_this(), [this] { startAttempt(); });
}

// The flag is raised before the feeds are stopped, and startCopy() reads it after publishing and
// starting its feed. A feed that appears too late to be stopped here is thus stopped there.
void ContentFetch::cancel() {
  cancelled_ = true;
  stopFeeds();
}

void ContentFetch::stopFeeds() {
  std::lock_guard lock(feedsMutex_);
  if (copy_) copy_->stop();
  if (chunks_) chunks_->stop();
}

void ContentFetch::progress(std::uint64_t received) {
  if (!progress_) return;
  const Form& f = form();
  // For chunks the total is what must be fetched, not the size of the content, since installed
  // chunks are not downloaded.
  const std::uint64_t total = f.kind == Kind::Chunks ? f.chunks->plan.fetchBytes : f.size;
  progress_(static_cast<long long>(received), static_cast<long long>(total));
}

// Runs once per attempt; attempt_ counts from 1 within the current form. A content without forms,
// or with none left, ends unverified here.
void ContentFetch::startAttempt() {
  if (cancelled_ || form_ >= content_.forms.size()) {
    result_.cancelled = cancelled_;
    end(false);
    return;
  }
  ++attempt_;
  const Form& f = form();
  const bool raw = f.kind == Kind::Raw;
  // A raw form is judged by its own SHA-1 and size, the others by those of the decoded content.
  const ExpectedContent expected{raw ? f.sha1 : content_.sha1, raw ? f.size : content_.size};
  files_.push_back(std::make_unique<VerifiedFile>(engine_.fs_, f.destination, expected, f.executable));
  file_ = files_.back().get();
  // These point into sinks_. Null in both means plain bytes, for which startCopy() makes a
  // RawSink.
  stage_ = nullptr;
  patch_ = nullptr;
  // Decoder forms leave here; their file is made by decoderFileMade() once the memory is granted.
  if (f.kind == Kind::Lzma || f.kind == Kind::KeptLzma) {
    reserveDecoder(engine_.decoders_, decoderMemoryFor(content_.size), &ContentFetch::streamReady);
    return;
  }
  if (f.kind == Kind::Patch) {
    reserveDecoder(engine_.patchDecoders_, patches::PatchDecoder::memoryFor(f.baseSize, content_.size),
                   &ContentFetch::patchReady);
    return;
  }
  // A kept part is used on the first attempt only, and only if it is shorter than the whole. If
  // openKept() fails, the file is started anew below.
  const bool resume = f.kind == Kind::Raw && attempt_ == 1 && f.kept > 0 && f.kept < f.size;
  if (resume && file_->openKept(f.kept)) {
    REPORT_CRUMB(Update, Info) << "Resuming the download of " << f.url << " at byte " << f.kept << " of " << f.size
                               << ".";
    startCopy();
    return;
  }
  if (!file_->restart()) {  // made new (an unusable kept part goes)
    REPORT_CRUMB(Update, Error) << "Failed to open file " << f.destination;
    result_.fileError = file_->error();
    end(false);
    return;
  }
  if (f.kind == Kind::Chunks) {
    startChunks();
  } else {
    startCopy();
  }
}

void ContentFetch::startCopy() {
  const Form& f = form();
  const bool stream = f.kind != Kind::Raw;  // its kept bytes are decoded by the stage
  // A kept part's bytes count once hashed again (read back by openKept).
  const bool resumed = stream ? streamKept_ > 0 : attempt_ == 1 && f.kept > 0 && file_->hashed() == f.kept;
  CopyPlan plan{f.url, f.size, resumed ? (stream ? streamKept_ : f.kept) : 0, 1, false, nextAt_};
  if (f.kind == Kind::Raw && !resumed && f.size >= engine_.options_.rangesFrom && engine_.options_.rangeSize > 0 &&
      attempt_ == 1) {
    // With a rangeSize of 8 MiB, 5 MiB gives 1 range, 20 MiB gives 2, and 100 MiB gives 12, cut to
    // 8. A resumed or repeated download keeps to one range.
    plan.ranges =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(f.size / engine_.options_.rangeSize, 1, maxRanges));
  }
  plan.hold = plan.ranges == 1 && !resumed && f.size <= holdUpTo;
  std::vector<threadpool::Strand*> writes;
  if (f.kind == Kind::Raw && (plan.ranges > 1 || f.size >= separateWritesFrom)) {
    while (writes_.size() < plan.ranges) writes_.push_back(std::make_unique<threadpool::Strand>(engine_.pool_));
    // Each range writes on a strand of its own. writes_ only grows, so later attempts use the same
    // strands again.
    for (std::size_t i = 0; i < plan.ranges; ++i) writes.push_back(writes_[i].get());
  }
  CopySink* sink = stage_ != nullptr ? static_cast<CopySink*>(stage_) : patch_;
  if (sink == nullptr) {
    sinks_.push_back(std::make_unique<RawSink>(shared_from_this(), *file_, strand_, writes));
    sink = sinks_.back().get();
  }
  // The callbacks hold the fetch while copy_ holds the feed; end() breaks this ring by resetting
  // copy_.
  auto feed = std::make_shared<CopyFeed>(
      engine_.pieces_, engine_.queue_, engine_.options_.retries, *sink, plan,
      [self = shared_from_this()](const AttemptEnd& ended) { self->attemptEnded(ended); },
      [self = shared_from_this()](std::uint64_t received) { self->progress(received); });
  {
    std::lock_guard lock(feedsMutex_);
    copy_ = feed;
  }
  feed->start();
  if (cancelled_) feed->stop();
}

void ContentFetch::startChunks() {
  auto feed = std::make_shared<ChunkFeed>(
      engine_, shared_from_this(), strand_, *file_, form().chunks,
      [self = shared_from_this()](const AttemptEnd& ended) { self->attemptEnded(ended); },
      [self = shared_from_this()](std::uint64_t received) { self->progress(received); });
  {
    std::lock_guard lock(feedsMutex_);
    chunks_ = feed;
  }
  // ChunkFeed::start() must run on the strand, where the assembler's work is done.
  strand_.post(shared_from_this(), [feed, this] {
    feed->start();
    if (cancelled_) feed->stop();
  });
}

// Does not block: either the budget has room now, or the callback goes on when it has. Both ways
// set reserved_ before `ready` runs on decoding_, so the amount can pass to the stage or be
// returned by the destructor.
void ContentFetch::reserveDecoder(threadpool::ByteBudget& budget, std::uint64_t need, void (ContentFetch::*ready)()) {
  auto self = shared_from_this();
  reservedFrom_ = &budget;
  const bool now = budget.takeOrWait(need, [self, need, ready] {
    self->decoding_.post(self, [self, need, ready] {
      self->reserved_ = need;
      (self.get()->*ready)();
    });
  });
  if (now) {
    reserved_ = need;
    decoding_.post(self, [this, ready] { (this->*ready)(); });
  }
}

// Looks at cancelled_ again because the wait for memory may have been long. False means that the
// fetch has already ended, so the caller must return at once.
bool ContentFetch::decoderFileMade() {
  if (cancelled_) {
    result_.cancelled = true;
    end(false);
    return false;
  }
  if (!file_->create()) {
    REPORT_CRUMB(Update, Error) << "Failed to open file " << form().destination;
    result_.fileError = file_->error();
    end(false);
    return false;
  }
  return true;
}

void ContentFetch::streamReady() {
  if (!decoderFileMade()) return;
  const Form& f = form();
  const bool kept = f.kind == Kind::KeptLzma;
  // A kept stream counts whole. For a download of 1000 bytes, a part of 400 is used on the first
  // attempt; a part of 1000, or a later attempt, gives 0.
  const std::uint64_t keptBytes = kept ? f.size : (attempt_ == 1 && f.kept < f.size ? f.kept : 0);
  sinks_.push_back(std::make_unique<LzmaStage>(shared_from_this(), engine_.fs_, *file_, decoding_,
                                               LzmaStage::Stream{f.sha1, f.size, f.stream, keptBytes},
                                               engine_.decoders_, std::exchange(reserved_, 0)));
  stage_ = static_cast<LzmaStage*>(sinks_.back().get());
  const bool started = stage_->start();
  if (kept) {
    if (keptBytes > 0) {
      REPORT_CRUMB(Update, Info) << "Reusing " << f.stream << ", downloaded and verified by an earlier run.";
    }
    // Nothing is transferred for a kept stream, so a successful transfer is stated in its place
    // and `started` alone decides whether the attempt is complete.
    attemptEnded(AttemptEnd{started, {NetRequest::Succeeded, 200, TransferProblem::None, false, {}, {}}, {}, {}});
    return;
  }
  if (!started) {
    result_.fileError = file_->failed() ? file_->error() : std::make_error_code(std::errc::io_error);
    end(false);
    return;
  }
  streamKept_ = keptBytes;  // what the stage decoded from the part
  startCopy();
}

void ContentFetch::patchReady() {
  if (!decoderFileMade()) return;
  const Form& f = form();
  const std::uint64_t kept = attempt_ == 1 && f.kept < f.size ? f.kept : 0;
  sinks_.push_back(std::make_unique<PatchStage>(shared_from_this(), engine_.fs_, *file_, decoding_,
                                                PatchStage::Patch{f.size, f.base, f.baseSize, f.stream, kept},
                                                *reservedFrom_, std::exchange(reserved_, 0)));
  patch_ = static_cast<PatchStage*>(sinks_.back().get());
  // A disk error ends the fetch. A patch that cannot start for another reason gives up its memory
  // and file before the next form is tried.
  if (!patch_->start()) {
    if (patch_->fileError()) {
      result_.fileError = patch_->fileError();
      end(false);
      return;
    }
    const std::string why = patch_->why();
    patch_->release();
    file_->close();
    nextForm(why);
    return;
  }
  streamKept_ = patch_->resumedAt();
  if (streamKept_ > 0) {
    REPORT_CRUMB(Update, Info) << "Resuming the download of " << f.url << " at byte " << streamKept_ << " of " << f.size
                               << ".";
  } else {
    if (kept > 0)
      REPORT_CRUMB(Update, Info) << "The part kept of " << f.url << " cannot be used; it is downloaded whole.";
    REPORT_CRUMB(Update, Info) << "Applying the patch " << f.url << " (" << f.size << " bytes) to " << f.base << ".";
  }
  startCopy();
}

// The decoder is finished before the file, whose verdict needs the last decoded bytes. The
// decoder's error goes first, since a stream that breaks off also leaves the file wrong.
void ContentFetch::attemptEnded(const AttemptEnd& ended) {
  const Form& f = form();
  std::error_code why;
  std::string received;
  std::string patchRefused;
  if (stage_ != nullptr) {
    why = stage_->finish(received);
    stage_->release();
  }
  if (patch_ != nullptr) {
    if (!patch_->finish()) patchRefused = patch_->why();
    if (patch_->fileError()) why = patch_->fileError();
    patch_->release();
  }
  const std::error_code verdict = file_->finish();
  if (!why) why = verdict;
  // Gives a refused patch an error that isFileError() does not take for one of the disk.
  if (!why && !patchRefused.empty()) why = std::make_error_code(std::errc::no_message_available);
  if (ended.complete && !why) {
    result_.verified = true;
    result_.form = form_;
    end(true);
    return;
  }
  result_.form = form_;
  // Tested after success, so a content verified before the cancel took effect still counts.
  if (cancelled_) {
    result_.cancelled = true;
    end(false);
    return;
  }
  if (isFileError(why) || (!why && isFileError(file_->error()))) {
    result_.fileError = why ? why : file_->error();
    end(false);
    return;
  }
  if (!ended.complete) {
    afterFailure(ended, ended.reason.empty() ? answerOf(ended) : ended.reason,
                 brelin::net::RetryPolicy::damaged(ended.transfer));
    return;
  }
  // Every byte came, and they were refused.
  const bool stream = stage_ != nullptr;
  // For an LZMA stream the SHA-1 of the encoded bytes is compared, otherwise that of the file. A
  // stream with the right SHA-1 that decodes wrongly is thus told by why.message().
  const std::string& got = stream ? received : file_->receivedSha1();
  const std::string& expected = stream ? f.sha1 : file_->expected().sha1;
  std::string because = ended.reason.empty() ? patchRefused : ended.reason;
  if (!because.empty()) {
  } else if (why == std::errc::not_enough_memory) {
    because = "its decoder would need more memory than its content allows";
  } else if (got != expected && (stream || why == ContentError::different)) {
    because = "its bytes do not match their SHA-1 (expected " + expected + ", received " + got + ")";
  } else {
    because = why.message();  // decoded to another file, or not decoded at all
  }
  REPORT_CRUMB(Update, Warning) << "The bytes of " << f.url << " were refused: " << because << ".";
  AttemptEnd damaged = ended;
  // The transfer itself succeeded; it is marked failed so that the result does not show a success
  // for refused bytes.
  damaged.transfer.status = NetRequest::Failed;  // delivered, and refused by the check of its content
  damaged.transfer.problem = TransferProblem::None;
  afterFailure(damaged, because, true);
}

// Chunks, a kept stream and a patch get one attempt. An LZMA copy is left when damaged or finally
// refused, a raw copy only when finally refused with another form behind it. What remains ends if
// final, and is otherwise asked for again.
void ContentFetch::afterFailure(AttemptEnd ended, const std::string& why, bool damaged) {
  result_.transfer = ended.transfer;
  result_.reason = why;
  const Form& f = form();
  const bool final = brelin::net::RetryPolicy::final(ended.transfer);
  // A raw copy taken before an LZMA copy (it ends first on a fast link) falls back to it
  // when it is missing or refused for good.
  const bool rawBeforeOthers = f.kind == Kind::Raw && form_ + 1 < content_.forms.size();
  if (f.kind == Kind::Chunks || f.kind == Kind::KeptLzma || f.kind == Kind::Patch ||
      (f.kind == Kind::Lzma && (damaged || final)) || (rawBeforeOthers && final)) {
    nextForm(why);
    return;
  }
  if (final) {
    REPORT_CRUMB(Update, Error) << f.url << " is not asked for again: " << why << ".";
    end(false);
    return;
  }
  again(ended.transfer, why);
}

void ContentFetch::again(const TransferOutcome& last, const std::string& why) {
  const Form& f = form();
  const brelin::net::RetryPolicy& policy = engine_.options_.retries;
  // Asks for the attempt to come: after the first one fails, the number is 2. No value means no
  // further attempt, and only a long Retry-After is logged here.
  const auto wait = policy.delayBefore(attempt_ + 1, last);
  if (!wait) {
    if (last.retryAfter && *last.retryAfter > policy.longestWait) {
      REPORT_CRUMB(Update, Error) << f.url << " is not asked for again: the server asks to wait "
                                  << last.retryAfter->count() << " s, longer than " << policy.longestWait.count()
                                  << " s (" << why << ").";
    }
    end(false);
    return;
  }
  REPORT_CRUMB(Update, Info) << "Fetching " << f.url << " again in " << wait->count() << " ms (" << why << ").";
  // Nothing sleeps here: the attempt is posted at once, and the time travels to the feed in its
  // CopyPlan.
  nextAt_ = std::chrono::steady_clock::now() + *wait;
  strand_.post(shared_from_this(), [this] { startAttempt(); });
}

void ContentFetch::nextForm(const std::string& why) {
  const Form& failed = form();
  if (form_ + 1 >= content_.forms.size()) {
    if (failed.kind == Kind::Lzma) {
      REPORT_CRUMB(Update, Error) << "The LZMA copy " << failed.url << " was refused (" << why
                                  << ") and the release offers no raw copy of it.";
    }
    end(false);
    return;
  }
  const Form& next = content_.forms[form_ + 1];
  switch (failed.kind) {
    case Kind::Patch:
      REPORT_CRUMB(Update, Warning) << "Updating " << failed.destination << " by the patch " << failed.url
                                    << " failed (" << why << "); " << next.url << " is downloaded instead.";
      break;
    case Kind::Chunks:
      REPORT_CRUMB(Update, Warning) << "Updating " << failed.url << " by chunks failed (" << why
                                    << "); it is downloaded whole.";
      break;
    case Kind::KeptLzma:
      REPORT_CRUMB(Update, Warning) << "The kept stream " << failed.stream << " cannot be used (" << why
                                    << "); it is downloaded again.";
      break;
    case Kind::Raw:
      REPORT_CRUMB(Update, Warning) << "The raw copy " << failed.url << " was refused (" << why << "); "
                                    << traitsOf(next.kind).name << " " << next.url << " is downloaded instead.";
      break;
    default:
      REPORT_CRUMB(Update, Warning) << "The LZMA copy " << failed.url << " was refused (" << why << "); the raw copy "
                                    << next.url << " is downloaded instead.";
  }
  // attempt_ returns to 0 so that the next form has its full number of attempts and can use its
  // own kept part, which needs attempt_ to be 1.
  ++form_;
  attempt_ = 0;
  nextAt_ = {};
  strand_.post(shared_from_this(), [this] { startAttempt(); });
}

// Files are closed and sinks dropped before done_ is called, so the callback finds the attempt's
// files closed. engine_.finished() comes last, and no member is used after it.
void ContentFetch::end(bool verified) {
  for (const auto& file : files_) file->close();
  // Every attempt is over: what its feeds and sinks hold of the fetch goes.
  {
    std::lock_guard lock(feedsMutex_);
    copy_.reset();
    chunks_.reset();
  }
  sinks_.clear();
  stage_ = nullptr;
  patch_ = nullptr;
  result_.verified = verified;
  done_(result_);
  engine_.finished(this);
}

}  // namespace engine
