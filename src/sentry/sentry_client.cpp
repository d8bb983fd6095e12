/*
 * Turns error texts into JSON events, posts them, and lets the answers decide whether further
 * events are built. Tags and breadcrumbs gather in one shared template; makeEventBody() stamps it,
 * copies it under eventMutex and works on the copy. captureError() wraps the body in a request and
 * records it as an upload before the queue gets it. SentryHandler then collects the reply and may
 * set the back-off time, which makeEventBody() tests for the next error. flush() must come before
 * shutdown() if pending events are to arrive, since shutdown() aborts them.
 */
#include "sentry/sentry_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "log/log_stream.h"
#include "reflection/json.h"

namespace sentry {

void registerTypes() {
  reflection::registerType<details::SentryMessage>();
  reflection::registerType<details::PostResponseBody>();
}

SentryClient::SentryClient(const std::string& release, const std::string& host, const std::string& project,
                           const std::string& key)
    : SentryClient(release, "https", host, project, key) {}

SentryClient::SentryClient(const std::string& release, const std::string& scheme, const std::string& host,
                           const std::string& project, const std::string& key)
    : config(scheme, key, host, project), queue(std::make_unique<brelin::net::NetQueue>()) {
  registerTypes();
  event.release = release;
}

// A key added twice gives two tags, because entries are appended and not replaced. An empty key or
// value is dropped silently.
void SentryClient::addTag(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return;
  std::lock_guard lock(eventMutex);
  event.tags.push_back({key, value});
}

void SentryClient::addBreadCrumb(details::SentryBreadCrumb&& crumb) {
  // Filtered before eventMutex is taken, because filter() locks blacklistMutex and the two are not
  // to be held together.
  crumb.message = filter(crumb.message);
  std::lock_guard lock(eventMutex);
  auto& values = event.breadcrumbs["values"];
  values.push_back(std::move(crumb));
  // The oldest go a few hundred at a time, not one by one: moving every kept breadcrumb along
  // for each new one costs more than the breadcrumb. An event takes the last maxBreadCrumbs.
  if (values.size() >= 2 * maxBreadCrumbs) values.erase(values.begin(), values.end() - maxBreadCrumbs);
}

// The template may hold up to 599 breadcrumbs between trims. With 450 of them the first 150 go.
// The size test also keeps end() - 300 from pointing before begin() on a short list.
void SentryClient::keepLastBreadCrumbs() {
  for (auto& [key, crumbs] : event.breadcrumbs) {
    if (crumbs.size() > maxBreadCrumbs) crumbs.erase(crumbs.begin(), crumbs.end() - maxBreadCrumbs);
  }
}

// Locks blacklistMutex itself, and that mutex is not recursive, so code already holding it must
// not call this.
std::string SentryClient::filter(const std::string& text) {
  std::lock_guard lock(blacklistMutex);
  return filterBlacklistedString(text, blacklistEntries, "...");
}

// Returns its argument unchanged in every case, so a call can wrap a value in place. Texts of
// three characters or fewer are not listed, as replacing something so short would garble unrelated
// text.
std::string SentryClient::blacklist(const std::string& text) {
  if (text.size() <= 3) return text;
  {
    std::lock_guard lock(blacklistMutex);
    if (std::find(blacklistEntries.begin(), blacklistEntries.end(), text) != blacklistEntries.end()) return text;
    blacklistEntries.push_back(text);
    // A path also turns up with its backslashes doubled, so C:\Games is listed a second time as
    // C:\\Games. Text without a backslash gets one entry.
    const std::string escaped = replaceAll(text, "\\", "\\\\");
    if (escaped != text) blacklistEntries.push_back(escaped);
  }
  logging::log(logging::Severity::Debug, __FILE__, __LINE__)
      << "The string '" << text << "' was added to the logging blacklist";
  return text;
}

// Takes what lies between the last ": " before the first ']' and that bracket. In "[Error:
// a.cpp:7] Disk full" the bracket is at 15 and the ": " at 6, so seven characters from 8 give
// "a.cpp:7"; the colon before the 7 has no blank after it and is passed over. Without a bracket,
// or with nothing between, the result is empty.
std::string culpritOf(const std::string& text) {
  const std::size_t close = text.find(']');
  if (close == std::string::npos) return {};
  const std::size_t colon = text.rfind(": ", close);
  if (colon == std::string::npos || colon + 2 >= close) return {};
  return text.substr(colon + 2, close - colon - 2);
}

std::optional<std::string> SentryClient::makeEventBody(const std::string& text) {
  if (!config.valid || backoff.shouldBackoff()) return std::nullopt;

  const std::string filtered = filter(text);
  const std::string culprit = culpritOf(text);
  std::string message = filtered.empty() ? culprit : filtered;
  // The 2 steps over the bracket and the blank after it. If nothing follows them, message stays
  // the whole filtered text.
  if (const std::size_t close = filtered.find(']'); close != std::string::npos && close + 2 < filtered.size()) {
    message = culprit + " " + filtered.substr(close + 2);
  }

  details::SentryMessage stamped;
  {
    std::lock_guard lock(eventMutex);
    event.event_id = generateId();
    event.culprit = culprit;
    event.message = std::move(message);
    event.timestamp = secondsSinceEpoch();
    keepLastBreadCrumbs();
    // A copy, so that the filtering and serialising below run without eventMutex. The template
    // keeps this error's id, message and time until the next error overwrites them.
    stamped = event;
  }
  // Tags, and breadcrumbs recorded before a folder was blacklisted, must not carry it out
  // either. They are filtered as the texts they are: the JSON writer escapes characters
  // beyond ASCII, and a blacklisted folder spelled so would no longer match.
  stamped.culprit = filter(stamped.culprit);
  for (auto& tag : stamped.tags) {
    for (std::string& part : tag) part = filter(part);
  }
  for (auto& [key, crumbs] : stamped.breadcrumbs) {
    for (details::SentryBreadCrumb& crumb : crumbs) crumb.message = filter(crumb.message);
  }
  for (auto& [key, value] : stamped.extra) value = filter(value);
  return reflection::json::toStyledText(reflection::json::serialize(stamped));
}

void SentryClient::captureError(const std::string& text) {
  std::optional<std::string> body = makeEventBody(text);
  if (!body) return;
  auto request = std::make_shared<brelin::net::NetRequest>(config.storeUrl);
  request->method = brelin::net::NetRequest::Post;
  request->setContentType("application/json");
  request->timeoutMs = 20000;
  request->userAgent = std::string(SENTRY_CLIENT_NAME_AND_VERSION);
  request->headers["X-Sentry-Auth"] = details::createAuthHeader(config.publicKey, SENTRY_CLIENT_NAME_AND_VERSION);
  request->body = std::move(*body);
  // Each request needs a handler of its own, because the handler gathers that request's reply. It
  // holds a plain pointer to backoff, so this client must outlive its requests.
  request->setHandler(std::make_shared<SentryHandler>(&backoff));
  // Taken before the queue sees the request, since a promise hands out its future only once and
  // the worker may complete it at any moment afterwards. Shared, so that several flush() calls can
  // wait on it.
  std::shared_future<void> done = request->completion.get_future().share();
  std::lock_guard lock(uploadsMutex);
  // Tested under the same lock that guards the posting below, so shutdown() cannot take the queue
  // away in between.
  if (!queue) return;  // the run is over
  // Answered uploads are cleared out here, which keeps the list from growing over a long run. The
  // zero wait only asks for the state and does not block.
  std::erase_if(uploads,
                [](const Upload& u) { return u.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  uploads.push_back({request, std::move(done)});
  queue->queue_action(std::move(request));
}

bool SentryClient::flush(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<std::shared_future<void>> waiting;
  {
    std::lock_guard lock(uploadsMutex);
    // Only the futures are copied, so the waiting happens without uploadsMutex and captures can go
    // on. Events captured after this point are not waited for.
    for (const Upload& u : uploads) waiting.push_back(u.done);
  }
  bool answered = true;
  // One deadline covers all uploads: with 2 seconds of patience, a first answer after 1.5 leaves
  // 0.5 for the rest. The wait stands left of && so that it runs for each upload even after one
  // has timed out. Ready means finished, not accepted by the service.
  for (const auto& done : waiting) answered = done.wait_until(deadline) == std::future_status::ready && answered;
  return answered;
}

void SentryClient::shutdown() {
  std::unique_ptr<brelin::net::NetQueue> stopping;
  std::vector<Upload> stopped;
  {
    std::lock_guard lock(uploadsMutex);
    // Leaves queue null, which is what captureError() and later shutdown() calls test. A second
    // caller may therefore return while the first is still waiting for the worker to end.
    stopping = std::move(queue);
    stopped.swap(uploads);
  }
  if (!stopping) return;
  // Aborted before the queue is destroyed, so that ending the worker need not wait out requests
  // with a 20-second timeout.
  for (const Upload& u : stopped) stopping->abort(u.request);
  stopping.reset();  // returns once the queue's worker has ended
}

bool SentryHandler::write(brelin::net::NetRequest* request, const char* data, std::size_t length) {
  if (backoff_->shouldBackoff()) request->abortRequested = 1;
  // The reply may come in several pieces; finish() parses them once they are joined.
  response_.append(data, length);
  return false;
}

long long retryAfterSeconds(const std::map<std::string, std::string>& headers) {
  const auto it = headers.find("retry-after");
  if (it == headers.end() || it->second.empty()) return 60;
  // Read the way the service writes it, whatever the user's locale says about decimal points.
  std::string_view text = it->second;
  // std::from_chars accepts neither leading white space nor a plus sign, so both are removed
  // first.
  while (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  double seconds = 0;
  // Text after the number is ignored, so "12abc" reads as 12, while a date such as "Wed, 21 Oct"
  // has no leading number and gives 60.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // On this error from_chars leaves seconds untouched, so the size has to be judged from the
  // spelling: "1e999" ends as 86400 and "1e-999" as 0.
  if (error == std::errc::result_out_of_range) {
    // Too many digits either way: a negative exponent means no wait, any other an absurd one.
    const std::string_view number(text.data(), static_cast<std::size_t>(end - text.data()));
    seconds = number.find("e-") != std::string_view::npos || number.find("E-") != std::string_view::npos ? 0.0 : 1e300;
    if (number.starts_with('-')) seconds = -seconds;
  } else if (error != std::errc() || std::isnan(seconds)) {
    return 60;
  }
  // An absurd value must not overflow the back-off time; a day is the most we wait.
  if (!(seconds < 86400.0)) return 86400;
  if (seconds < 0) return 0;
  // Rounds to the nearest second: 2.5 gives 3 and 2.4 gives 2.
  return static_cast<long long>(seconds + 0.5);
}

int SentryHandler::finish(brelin::net::NetRequest* request) {
  using logging::Severity;
  if (request->status != brelin::net::NetRequest::Succeeded) {
    const int code = request->httpCode;
    if (code == 413) {
      logging::log(Severity::Error, __FILE__, __LINE__) << "Payload too large response.";
    } else if (code == 429 || code == 503) {
      const long long seconds = retryAfterSeconds(request->responseHeaders);
      // The wait is kept as a point in time in milliseconds: a value of 3 seconds stores now +
      // 3000. A later answer replaces it, even with an earlier time.
      backoff_->until.store(millisSinceEpoch() + seconds * 1000);
      logging::log(Severity::Info, __FILE__, __LINE__)
          << "Rate limiting activated (" << code << "). Instructed to back off for " << seconds << " seconds.";
    } else {
      logging::log(Severity::Error, __FILE__, __LINE__) << code << " " << request->errorText;
    }
    return Fail;
  }
  details::PostResponseBody answer;
  reflection::json::ParseRootContext context("SentryResponse");
  reflection::json::fromString(answer, response_, context);
  bool failed = false;
  for (const auto& [location, message] : context.getErrors()) {
    // A key this client does not know is only logged, so the service can add fields to its reply.
    // Other parse errors make the result Fail, but only after the whole list has been logged.
    if (message == reflection::json::ParseContext::UNKNOWN_KEY) {
      logging::log(Severity::Warning, __FILE__, __LINE__) << location << ": " << message;
    } else {
      logging::log(Severity::Error, __FILE__, __LINE__) << location << ": " << message;
      failed = true;
    }
  }
  if (failed) {
    logging::log(Severity::Error, __FILE__, __LINE__) << "Deserialization failed";
    return Fail;
  }
  return Done;
}

}  // namespace sentry
