// The error-report client: one event template (release, tags, the last 300 breadcrumbs)
// stamped and serialised for every captured error, with blacklisted texts replaced by "..."
// in everything it sends. Any thread may call. eventMutex and blacklistMutex are never
// held together; the log system's lock may be taken inside either.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report/client.h"
#include "sentry/event.h"
#include "sentry/protocol.h"

namespace sentry {

class SentryClient : public Client {
 public:
  static constexpr std::size_t maxBreadCrumbs = 300;

  SentryClient(const std::string& release, const std::string& host, const std::string& project,
               const std::string& key);

  void addTag(const std::string& key, const std::string& value) override;
  void addBreadCrumb(details::SentryBreadCrumb&& crumb) override;
  std::string filter(const std::string& text) override;
  std::string blacklist(const std::string& text) override;
  void captureError(const std::string& text) override;
  void captureException(const std::string&) {}

  // The request body for an error text: the template stamped as a new event. Empty when
  // the configuration is incomplete or the service asked us to back off.
  std::optional<std::string> makeEventBody(const std::string& text);

  const details::Configuration& configuration() const { return config; }
  details::Backoff& backoffState() { return backoff; }

 private:
  details::Configuration config;
  details::Backoff backoff;
  details::SentryMessage event;
  std::mutex eventMutex;
  std::vector<std::string> blacklistEntries;
  std::mutex blacklistMutex;
};

// The culprit of an error text: for a log line, the source file and line of its header.
std::string culpritOf(const std::string& text);

}  // namespace sentry
