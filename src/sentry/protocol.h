// The fixed parts of the error-report protocol: where events go, how the client
// authenticates, how long it backs off, and the helpers that make and clean event texts.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace sentry {

inline constexpr std::string_view SENTRY_CLIENT_NAME_AND_VERSION = "sentry-light-native/0.1";

// 32 lower-case hexadecimal digits; the 13th is always "4".
std::string generateId();
long long secondsSinceEpoch();
long long millisSinceEpoch();
// Replaces every occurrence of `from`; inserted text is never scanned again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);
std::string filterBlacklistedString(std::string text, const std::vector<std::string>& list,
                                    std::string_view replacement);

namespace details {

std::string createAuthHeader(std::string_view key, std::string_view client);

struct Configuration {
  Configuration(std::string scheme, std::string key, std::string host, std::string project);

  std::string scheme;
  std::string publicKey;
  std::string host;
  std::string projectId;
  std::string baseUrl;
  std::string storeUrl;
  bool valid;
};

// The time until which the service asked us not to send; 0 for none. Any thread.
class Backoff {
 public:
  bool shouldBackoff() const { return until.load() >= millisSinceEpoch(); }
  void setBackOff(long long seconds) { until.store(millisSinceEpoch() + seconds * 1000); }
  void reset() { until.store(0); }
  long long getRemainingBackoffInMillis() const;

  std::atomic<long long> until{0};  // milliseconds since 1970-01-01 UTC
};

}  // namespace details
}  // namespace sentry
