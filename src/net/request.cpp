#include "net/request.h"

#include <string_view>

namespace brelin::net {
namespace {

// The host of "https?://([^/:]+@)?([^/:]+).*" read by hand: a regular-expression engine
// would recurse once per character of a long URL, and URLs come from the service.
std::string hostOf(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) rest = url.substr(scheme.size());
  }
  if (rest.data() == nullptr) return {};
  const std::size_t end = std::min(rest.find_first_of("/:"), rest.size());
  std::string_view segment = rest.substr(0, end);
  // The last "@" that leaves a host behind it ends the user information.
  const std::size_t at = segment.size() > 1 ? segment.rfind('@', segment.size() - 2) : std::string_view::npos;
  if (at != std::string_view::npos && at > 0) segment = segment.substr(at + 1);
  if (segment.empty()) return {};
  // "." matches anything but line terminators.
  if (rest.substr(end).find_first_of("\r\n") != std::string_view::npos) return {};
  return std::string(segment);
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

int NetHandler::finish(NetRequest* request) { return request->status == NetRequest::Succeeded ? Done : Fail; }
bool NetHandler::write(NetRequest*, const char*, std::size_t) { return false; }
void NetHandler::progress(NetRequest*, long long, long long) {}

int RetryHandler::finish(NetRequest* request) {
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
