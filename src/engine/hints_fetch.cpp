/*
 * Downloads the hints that belong to a manifest's address and parses them. The constructor queues
 * the request, its handler fills body_, and finish() blocks on the request's completion before it
 * looks at the status or the text. That wait is what lets body_ be read without a lock. finish()
 * is meant for one call, since it empties body_ after parsing.
 */
#include "engine/hints_fetch.h"

#include "report/streams.h"

using brelin::net::NetRequest;

namespace engine {

HintsFetch::HintsFetch(brelin::net::NetQueue& queue, const std::string& manifestUrl) : queue_(queue) {
  request_ = std::make_shared<NetRequest>(patches::hintsOf(manifestUrl));
  request_->maxBytes = static_cast<std::int64_t>(patches::hintsLimit);
  request_->setHandler(std::make_shared<brelin::net::SaveToString>(&body_, 1));
  // The future is taken before the request is queued, so that it is in place however soon the
  // request ends.
  done_ = request_->completion.get_future();
  queue.queue_action(request_);
}

HintsFetch::~HintsFetch() {
  if (done_.valid()) done_.wait();  // the handler writes into body_
}

void HintsFetch::cancel() { queue_.abort(request_); }

std::optional<patches::Hints> HintsFetch::finish() {
  done_.wait();
  const NetRequest& request = *request_;
  if (request.status != NetRequest::Succeeded) {
    const int code = request.httpCode;
    // These outcomes end without a log line; a 500, say, goes on to be logged as "HTTP 500".
    if (request.status == NetRequest::Aborted || code == 404 || code == 403 || code == 410) return std::nullopt;
    REPORT_CRUMB(Update, Warning) << "The hints " << request.getDescription() << " could not be fetched ("
                                  << (request.overLimit ? std::string("too large")
                                      : code > 0        ? "HTTP " + std::to_string(code)
                                                        : request.errorText)
                                  << "); every file is downloaded without a patch.";
    return std::nullopt;
  }
  std::string error;
  auto hints = patches::parseHints(body_, error);
  if (!hints) {
    REPORT_CRUMB(Update, Warning) << "The hints " << request.getDescription() << " cannot be used (" << error
                                  << "); every file is downloaded without a patch.";
  }
  body_.clear();
  return hints;
}

}  // namespace engine
