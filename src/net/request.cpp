/*
 * Derives a request's host from its URL and supplies the handlers' default behaviour. The queue's
 * worker passes body bytes to write() as they arrive, then asks decide(), which by default takes
 * its verdict from finish().
 */
#include "net/request.h"

#include <curl/curl.h>

#include <memory>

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
    // The text is libcurl's allocation, so it is copied before curl_free; a part that cannot be
    // read stays empty.
    if (curl_url_get(handle.get(), which, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  return scheme == "http" || scheme == "https" ? part(CURLUPART_HOST) : std::string();
}

}  // namespace

// The host is computed once: assigning url later leaves it unchanged, and the queue counts
// connections and scopes cookies by it.
NetRequest::NetRequest(const std::string& u) : url(u), host(hostOf(u)) {}

std::string NetRequest::debugGetRequestString() const {
  std::string out;
  for (const auto& [key, value] : headers) {
    if (!key.empty() && !value.empty()) out += key + ":" + value + "\n";
  }
  return out + "\n" + body;
}

int NetHandler::finish(NetRequest* request) { return request->status == NetRequest::Succeeded ? Done : Fail; }
int NetHandler::decide(NetRequest* request, Conclude) { return finish(request); }
bool NetHandler::write(NetRequest*, const char*, std::size_t) { return false; }
void NetHandler::progress(NetRequest*, long long, long long) {}

int RetryHandler::finish(NetRequest* request) {
  // With maxRetries 2, failures one and two return Retry and the third returns Fail. That last one
  // skips reset(), so a partial body stays in the target.
  if (request->status != NetRequest::Succeeded && attempts < maxRetries) {
    ++attempts;
    reset();
    return Retry;
  }
  return NetHandler::finish(request);
}

bool SaveToString::write(NetRequest*, const char* data, std::size_t length) {
  target->append(data, length);
  return false;
}

}  // namespace brelin::net
