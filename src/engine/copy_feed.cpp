#include "engine/copy_feed.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "report/streams.h"
#include "util/strings.h"

using brelin::net::NetRequest;

namespace engine {

namespace {

// A range this long is received in pieces of up to 512 KiB straight from libcurl: fewer
// calls, allocations and hand-overs.
constexpr std::uint64_t largeReceiveFrom = 16u << 20;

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

}  // namespace

// Whether "Content-Range: bytes FIRST-LAST/TOTAL" names exactly [first, end) of `total`.
bool contentRangeIs(const std::string& value, std::uint64_t first, std::uint64_t end, std::uint64_t total) {
  char unit[8] = {};
  unsigned long long a = 0, b = 0, t = 0;
  return std::sscanf(value.c_str(), " %7[a-z] %llu-%llu/%llu", unit, &a, &b, &t) == 4 &&
         std::strcmp(unit, "bytes") == 0 && a == first && b + 1 == end && t == total;
}

const std::string* contentRangeOf(const NetRequest& request) {
  return headerOf(request.responseHeaders, "Content-Range");
}

CopyFeed::CopyFeed(std::shared_ptr<Pieces> pieces, brelin::net::NetQueue& queue, const brelin::net::RetryPolicy& policy,
                   CopySink& sink, CopyPlan plan, Ended ended, Progress progress)
    : pieces_(std::move(pieces)),
      queue_(queue),
      policy_(policy),
      sink_(sink),
      plan_(std::move(plan)),
      ended_(std::move(ended)),
      progress_(std::move(progress)),
      ranged_(plan_.ranges > 1 || (plan_.kept > 0 && plan_.kept < plan_.size)),
      resumed_(plan_.kept > 0 && plan_.kept < plan_.size),
      received_(resumed_ ? plan_.kept : 0) {}

void CopyFeed::start() {
  const std::size_t count = resumed_ ? 1 : std::max<std::size_t>(plan_.ranges, 1);
  const std::uint64_t length = (plan_.size + count - 1) / count;
  for (std::size_t i = 0; i < count; ++i) {
    SourceRange range{std::min(plan_.size, i * length), std::min(plan_.size, (i + 1) * length), 0};
    if (resumed_) range.received = plan_.kept;
    sources_.push_back(
        std::make_shared<Source>(shared_from_this(), i, pieces_, queue_, range, plan_.hold && count == 1));
  }
  retries_.assign(count, 0);
  queueRange(0);
}

std::int64_t CopyFeed::bound(const SourceRange& range) const {
  return static_cast<std::int64_t>(resumed_ ? plan_.size : plan_.size - range.position());
}

void CopyFeed::queueRange(std::size_t index) {
  Source& source = *sources_[index];
  SourceRange& range = source.range();
  auto request = source.makeRequest(plan_.url);
  if (range.end - range.begin >= largeReceiveFrom) request->receiveBufferSize = Pieces::large;
  if (ranged_) request->headers["Range"] = rangeHeader(range.position(), range.end);
  request->maxBytes = bound(range);
  request->notBefore = plan_.notBefore;
  ++started_;
  if (stopped_) request->abortRequested = 1;
  queue_.queue_action(std::move(request));
}

void CopyFeed::stop() {
  stopped_ = true;
  std::lock_guard lock(mutex_);
  for (const auto& source : sources_) source->stop();
}

bool CopyFeed::answered(Source& source, NetRequest& request) {
  if (!ranged_) return true;
  SourceRange& range = source.range();
  const std::string* answered = contentRangeOf(request);
  const bool first = source.index() == 0 && (range.received == 0 || (resumed_ && range.received == plan_.kept));
  if (answered == nullptr && first) {
    // The server ignored Range: this answer is the whole copy, and the only request.
    if (resumed_) {
      REPORT_CRUMB(Update, Info) << "The server sent the whole of " << plan_.url << "; its download starts over.";
      resumed_ = false;
      range.received = 0;
      received_ = 0;
      sink_.startOver();
    }
    ranged_ = false;
    range.end = plan_.size;
    return true;
  }
  if (answered == nullptr || !contentRangeIs(*answered, range.position(), range.end, plan_.size)) return false;
  if (source.index() == 0 && !othersQueued_) {
    othersQueued_ = true;
    for (std::size_t i = 1; i < sources_.size(); ++i) queueRange(i);
  }
  return true;
}

void CopyFeed::deliver(Source& source, std::shared_ptr<Piece> piece) { sink_.piece(source.index(), std::move(piece)); }

void CopyFeed::progressed() {
  // The worker's to read.
  {
    std::lock_guard lock(mutex_);
    received_ = receivedBy(sources_);
  }
  if (progress_) progress_(received_);
}

int CopyFeed::ended(Source& source, NetRequest& request, std::shared_ptr<Piece> last) {
  if (last) deliver(source, std::move(last));
  progressed();
  SourceRange& range = source.range();
  const bool refused = source.refused() || (request.status == NetRequest::Succeeded && range.rest() > 0);
  const bool complete = request.status == NetRequest::Succeeded && !refused && range.rest() == 0;
  if (!complete) {
    brelin::net::TransferOutcome outcome = request.outcome();
    if (refused) {
      outcome.status = NetRequest::Failed;  // delivered, and not the bytes asked for: damaged
      outcome.problem = brelin::net::TransferProblem::None;
    }
    const std::size_t index = source.index();
    // A range cut off goes on where it stopped; one fetched whole goes again as a new attempt.
    if (ranged_ && !refused && !stopped_ && retries_[index] < 3 &&
        policy_.scheduleRetry(request, retries_[index] + 2)) {
      ++retries_[index];
      source.again();
      request.headers["Range"] = rangeHeader(range.position(), range.end);
      request.maxBytes = bound(range);
      return brelin::net::NetHandler::Retry;
    }
    {
      std::lock_guard lock(mutex_);
      if (!failed_) {
        failed_ = true;
        failure_.transfer = outcome;
        failure_.errorText = request.errorText;
        if (refused && failure_.errorText.empty()) {
          failure_.errorText = source.refused() ? "the server sent bytes that were not asked for"
                                                : "the server sent " + std::to_string(range.received) + " of the " +
                                                      std::to_string(range.end - range.begin) + " bytes asked for";
        }
      }
    }
    stop();
  } else {
    std::lock_guard lock(mutex_);
    if (!failed_) failure_.transfer = request.outcome();  // what answered, for a verdict on its bytes
  }
  sink_.after(source.index(), [self = shared_from_this(), complete] { self->rangeDone(complete); });
  return complete ? brelin::net::NetHandler::Done : brelin::net::NetHandler::Fail;
}

void CopyFeed::rangeDone(bool complete) {
  allComplete_ = allComplete_ && complete;
  if (++done_ < started_.load()) return;
  AttemptEnd end;
  {
    std::lock_guard lock(mutex_);
    end = failure_;
    end.complete = allComplete_ && !failed_;
    sources_.clear();  // each holds the feed
  }
  ended_(end);
}

}  // namespace engine
