/*
 * Loads an address into a libcurl URL handle and copies out what the handle holds, part by part;
 * an address that cannot be loaded gives no parts, only the reason in `why`.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

namespace brelin::net {

std::optional<UrlParts> splitUrl(const std::string& text, std::string& why) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) {
    why = "cannot be read: out of memory";
    return std::nullopt;
  }
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      code != CURLUE_OK) {
    why = curl_url_strerror(code);
    return std::nullopt;
  }
  const auto part = [&handle](CURLUPart which, std::string* out) {
    char* value = nullptr;
    // libcurl answers for an absent part with an error code, not an empty string. An address
    // without a port thus leaves parts.port at its empty default.
    const bool present = curl_url_get(handle.get(), which, &value, 0) == CURLUE_OK && value != nullptr;
    if (present && out != nullptr) *out = value;
    curl_free(value);
    return present;
  };
  UrlParts parts;
  part(CURLUPART_SCHEME, &parts.scheme);
  part(CURLUPART_HOST, &parts.host);
  part(CURLUPART_PORT, &parts.port);
  part(CURLUPART_PATH, &parts.path);
  parts.credentials = part(CURLUPART_USER, nullptr) || part(CURLUPART_PASSWORD, nullptr);
  parts.query = part(CURLUPART_QUERY, nullptr);
  parts.fragment = part(CURLUPART_FRAGMENT, nullptr);
  return parts;
}

}  // namespace brelin::net
