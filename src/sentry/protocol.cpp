#include "sentry/protocol.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace sentry {

std::string generateId() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 12) {
      id[i] = '4';
      continue;
    }
    std::random_device device("/dev/urandom");
    const auto seed = static_cast<std::uint_fast32_t>(device() % 2147483647u);
    std::minstd_rand engine(seed == 0 ? 1 : seed);
    std::uniform_int_distribution<int> distribution(0, 15);
    id[i] = digits[distribution(engine)];
  }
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
  for (const std::string& entry : list) text = replaceAll(std::move(text), entry, replacement);
  return text;
}

namespace details {

std::string createAuthHeader(std::string_view key, std::string_view client) {
  return "Sentry sentry_version=7, sentry_key=" + std::string(key) + ", sentry_client=" + std::string(client);
}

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
