// The error-report client: one event template (release, tags, the last 300 breadcrumbs)
// stamped and serialised for every captured error and posted on the client's own net
// queue, with blacklisted texts replaced by "..." in everything it sends; rate-limiting
// answers make it back off. Any thread may call; capturing never waits for the network.
// At the end of a run, flush() gives the events on their way a bounded time to arrive and
// shutdown() stops the client's queue, so that no thread of it still posts while the
// process exits. eventMutex, blacklistMutex and uploadsMutex are never held together; the
// log system's lock may be taken inside any of them.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "report/client.h"
#include "sentry/event.h"
#include "sentry/protocol.h"

namespace sentry {

class SentryClient : public Client {
 public:
  static constexpr std::size_t maxBreadCrumbs = 300;

  SentryClient(const std::string& release, const std::string& host, const std::string& project, const std::string& key);
  // The store endpoint is normally https://<host>; tests point a client at a local receiver.
  SentryClient(const std::string& release, const std::string& scheme, const std::string& host,
               const std::string& project, const std::string& key);

  void addTag(const std::string& key, const std::string& value) override;
  void addBreadCrumb(details::SentryBreadCrumb&& crumb) override;
  std::string filter(const std::string& text) override;
  std::string blacklist(const std::string& text) override;
  void captureError(const std::string& text) override;
  void captureException(const std::string&) {}

  // Waits until every event posted so far has been answered, or until `patience` has
  // passed; true when none is left on its way. Returns at once when none is.
  bool flush(std::chrono::milliseconds patience);
  // Stops the uploads still on their way and ends the client's queue; events captured
  // afterwards are dropped. Any thread; later calls do nothing.
  void shutdown();

  // The request body for an error text: the template stamped as a new event. Empty when
  // the configuration is incomplete or the service asked us to back off.
  std::optional<std::string> makeEventBody(const std::string& text);

  const details::Configuration& configuration() const { return config; }
  details::Backoff& backoffState() { return backoff; }

 private:
  struct Upload {
    std::shared_ptr<brelin::net::NetRequest> request;
    std::shared_future<void> done;
  };
  // REQUIRES: eventMutex held. Drops all but the newest maxBreadCrumbs breadcrumbs.
  void keepLastBreadCrumbs();

  details::Configuration config;
  std::unique_ptr<brelin::net::NetQueue> queue;  // null once shut down; guarded by uploadsMutex
  std::vector<Upload> uploads;                   // posted and perhaps not answered yet
  std::mutex uploadsMutex;
  details::Backoff backoff;
  details::SentryMessage event;
  std::mutex eventMutex;
  std::vector<std::string> blacklistEntries;
  std::mutex blacklistMutex;
};

// Reads the service's answer to a posted event; never asks for a retry.
class SentryHandler : public brelin::net::NetHandler {
 public:
  explicit SentryHandler(details::Backoff* backoff) : backoff_(backoff) {}
  int finish(brelin::net::NetRequest* request) override;
  bool write(brelin::net::NetRequest* request, const char* data, std::size_t length) override;

 private:
  details::Backoff* backoff_;
  std::string response_;
};

// Seconds to back off for a "retry-after" value: 60 when absent or not a number.
long long retryAfterSeconds(const std::map<std::string, std::string>& responseHeaders);

// The culprit of an error text: for a log line, the source file and line of its header.
std::string culpritOf(const std::string& text);

}  // namespace sentry
