/*
 * Works out a request's host, turns its finished state into a value for callers, and supplies the
 * default and retrying handlers. The host is read from the URL in the constructor, and a later
 * change of url does not update it. When an attempt ends the queue calls finish: RetryHandler
 * counts the retry, clears what was collected through reset and answers Retry, or leaves the
 * verdict to the base class, which goes by the status alone.
 */
#include "net/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

#include "net/retry_policy.h"
#include "util/strings.h"

namespace brelin::net {
namespace {

// The host that libcurl contacts for an http(s) URL, read by libcurl's own URL parser (an
// IPv6 address keeps its brackets); empty for another scheme or a URL libcurl refuses.
std::string hostOf(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const auto part = [&handle](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(handle.get(), which, &text, 0) == CURLUE_OK) out = text;
    // libcurl allocates the text, so it is released once copied; after a failure it is null, which
    // curl_free accepts.
    curl_free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  return scheme == "http" || scheme == "https" ? part(CURLUPART_HOST) : std::string();
}

}  // namespace

NetRequest::NetRequest(const std::string& u) : url(u), host(hostOf(u)) {}

std::string NetRequest::debugGetRequestString() const {
  std::string out;
  for (const auto& [key, value] : headers) {
    if (!key.empty() && !value.empty()) out += key + ":" + value + "\n";
  }
  return out + "\n" + body;
}

// A Retry-After date is counted from the moment of this call, so a later call gives a shorter
// wait.
TransferOutcome NetRequest::outcome() const {
  TransferOutcome o{status, httpCode, problem, overLimit, host, std::nullopt};
  for (const auto& [name, value] : responseHeaders) {
    if (util::compareNoCase(name, "Retry-After")) o.retryAfter = retryAfterOf(value, std::chrono::system_clock::now());
  }
  return o;
}

std::optional<std::chrono::seconds> retryAfterOf(const std::string& value, std::chrono::system_clock::time_point now) {
  const std::string text = util::trim(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // Nine digits fit a long, so std::stol below cannot throw out_of_range.
    if (text.size() > 9) return std::chrono::seconds(999999999);  // longer than anyone waits
    return std::chrono::seconds(std::stol(text));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm when{};
  // Three characters and the terminating null, matching the %3s below.
  char zone[4] = {};
  char weekday[4] = {};
  char month[4] = {};
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", weekday, &day, month, &year, &hour, &minute, &second,
                  zone) != 8 ||
      std::string(zone) != "GMT") {
    return std::nullopt;
  }
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto m =
      std::find_if(std::begin(months), std::end(months), [&](const char* name) { return month == std::string(name); });
  if (m == std::end(months)) return std::nullopt;
  // std::tm counts years from 1900 and months from 0: November 1994 becomes 94 and 10.
  when.tm_year = year - 1900;
  when.tm_mon = static_cast<int>(m - std::begin(months));
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  const std::time_t at = ::timegm(&when);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
  // A date already past means no wait, not a missing value.
  return std::max(wait, std::chrono::seconds(0));
}

int NetHandler::finish(NetRequest* request) { return request->status == NetRequest::Succeeded ? Done : Fail; }
// False lets the transfer go on, so a handler that overrides neither write nor take drops the
// body.
bool NetHandler::write(NetRequest*, const char*, std::size_t) { return false; }
NetHandler::Taken NetHandler::take(NetRequest* request, const char* data, std::size_t length) {
  return write(request, data, length) ? Taken::Stop : Taken::All;
}
void NetHandler::progress(NetRequest*, long long, long long) {}

int RetryHandler::finish(NetRequest* request) {
  // attempts counts the retries made, not the first try. With maxRetries 2 the policy allows 3
  // attempts: the first failure asks about attempt 2, the second about attempt 3, and the third is
  // final.
  const RetryPolicy policy{.attempts = maxRetries + 1};
  if (request->status != NetRequest::Succeeded && attempts < maxRetries &&
      policy.scheduleRetry(*request, attempts + 2)) {
    ++attempts;
    // Without this, SaveToString would append the new answer to the remains of the old one.
    reset();
    return Retry;
  }
  return NetHandler::finish(request);
}

bool SaveToString::write(NetRequest*, const char* data, std::size_t length) {
  // The worker thread appends here, so the caller's string must outlive the transfer and be left
  // alone until completion.
  target->append(data, length);
  return false;
}

}  // namespace brelin::net
