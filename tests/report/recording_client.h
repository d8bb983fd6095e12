// A client for the slot that records what statements hand it, for tests of the statements.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "report/client.h"

namespace testsupport {

class RecordingClient : public sentry::Client {
 public:
  void addTag(const std::string& key, const std::string& value) override { tags.push_back(key + "=" + value); }
  void addBreadCrumb(sentry::details::SentryBreadCrumb&& crumb) override { crumbs.push_back(std::move(crumb)); }
  std::string filter(const std::string& text) override {
    std::string out = text;
    for (const std::string& b : blacklisted) {
      for (std::size_t at; (at = out.find(b)) != std::string::npos;) out.replace(at, b.size(), "...");
    }
    return out;
  }
  std::string blacklist(const std::string& text) override {
    blacklisted.push_back(text);
    return text;
  }
  void captureError(const std::string& text) override { events.push_back(text); }

  std::vector<std::string> tags;
  std::vector<sentry::details::SentryBreadCrumb> crumbs;
  std::vector<std::string> blacklisted;
  std::vector<std::string> events;
};

// Puts a client into the slot for one test and empties the slot afterwards.
class SlotGuard {
 public:
  explicit SlotGuard(sentry::Client* client) {
    std::lock_guard lock(sentry::Client::instanceMutex);
    sentry::Client::instance = client;
  }
  ~SlotGuard() {
    std::lock_guard lock(sentry::Client::instanceMutex);
    sentry::Client::instance = nullptr;
  }
};

}  // namespace testsupport
