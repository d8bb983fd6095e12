/*
 * Supplies the ids, times, text replacement, authentication header and addresses that the client
 * needs to build and send an event. Apart from the back-off time, nothing here is shared between
 * calls.
 */
#include "sentry/protocol.h"

#include <algorithm>
#include <chrono>

#include "util/random.h"

namespace sentry {

std::string generateId() {
  std::string id = util::createHexId();
  // Index 12 is the 13th digit, where a random UUID carries its version number, 4. The id must
  // already be at least 13 characters long.
  id[12] = '4';
  return id;
}

long long secondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long long millisSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string filterBlacklistedString(std::string text, const std::vector<std::string>& list,
                                    std::string_view replacement) {
  // Entries are applied in list order, each to the result of the one before.
  for (const std::string& entry : list) text = replaceAll(std::move(text), entry, replacement);
  return text;
}

namespace details {

std::string createAuthHeader(std::string_view key, std::string_view client) {
  return "Sentry sentry_version=7, sentry_key=" + std::string(key) + ", sentry_client=" + std::string(client);
}

// Members are initialized in the order the struct declares them, so the texts must stay declared
// before baseUrl, storeUrl and valid, which read them. Project "7" gives a store path of
// "/api/7/store/".
Configuration::Configuration(std::string schemeText, std::string key, std::string hostName, std::string project)
    : scheme(std::move(schemeText)),
      publicKey(std::move(key)),
      host(std::move(hostName)),
      projectId(std::move(project)),
      baseUrl(scheme + "://" + host),
      storeUrl(baseUrl + "/api/" + projectId + "/store/"),
      valid(!scheme.empty() && !publicKey.empty() && !host.empty() && !projectId.empty()) {}

long long Backoff::getRemainingBackoffInMillis() const { return std::max(until.load() - millisSinceEpoch(), 0LL); }

}  // namespace details
}  // namespace sentry
