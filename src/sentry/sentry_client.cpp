#include "sentry/sentry_client.h"

#include <algorithm>

#include "log/log_stream.h"
#include "reflection/json.h"

namespace sentry {

void registerTypes() {
  reflection::registerType<details::SentryMessage>();
  reflection::registerType<details::PostResponseBody>();
}

SentryClient::SentryClient(const std::string& release, const std::string& host, const std::string& project,
                           const std::string& key)
    : config("https", key, host, project) {
  registerTypes();
  event.release = release;
}

void SentryClient::addTag(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return;
  std::lock_guard lock(eventMutex);
  event.tags.push_back({key, value});
}

void SentryClient::addBreadCrumb(details::SentryBreadCrumb&& crumb) {
  crumb.message = filter(crumb.message);
  std::lock_guard lock(eventMutex);
  auto& values = event.breadcrumbs["values"];
  values.push_back(std::move(crumb));
  if (values.size() > maxBreadCrumbs) values.erase(values.begin());
}

std::string SentryClient::filter(const std::string& text) {
  std::lock_guard lock(blacklistMutex);
  return filterBlacklistedString(text, blacklistEntries, "...");
}

std::string SentryClient::blacklist(const std::string& text) {
  if (text.size() <= 3) return text;
  {
    std::lock_guard lock(blacklistMutex);
    if (std::find(blacklistEntries.begin(), blacklistEntries.end(), text) != blacklistEntries.end()) return text;
    blacklistEntries.push_back(text);
    const std::string escaped = replaceAll(text, "\\", "\\\\");
    if (escaped != text) blacklistEntries.push_back(escaped);
  }
  logging::log(logging::Severity::Debug, __FILE__, __LINE__)
      << "The string '" << text << "' was added to the logging blacklist";
  return text;
}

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
  if (const std::size_t close = filtered.find(']'); close != std::string::npos && close + 2 < filtered.size()) {
    message = culprit + " " + filtered.substr(close + 2);
  }

  std::lock_guard lock(eventMutex);
  event.event_id = generateId();
  event.culprit = culprit;
  event.message = std::move(message);
  event.timestamp = secondsSinceEpoch();
  return reflection::json::toStyledText(reflection::json::serialize(event));
}

void SentryClient::captureError(const std::string& text) { makeEventBody(text); }

}  // namespace sentry
