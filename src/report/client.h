// The error-report client as the rest of the program sees it, and the process-wide slot
// that holds the one client. The slot is empty until the entry creates the client and is
// never emptied again. instanceMutex guards only the reading and setting of the slot.
#pragma once

#include <mutex>
#include <string>

#include "report/vocabulary.h"

namespace sentry {

class Client {
 public:
  virtual ~Client() = default;

  virtual void addTag(const std::string& key, const std::string& value) = 0;
  virtual void addBreadCrumb(details::SentryBreadCrumb&& crumb) = 0;
  // The text with every blacklisted string replaced by "...".
  virtual std::string filter(const std::string& text) = 0;
  // Registers the text for filtering; returns it unchanged.
  virtual std::string blacklist(const std::string& text) = 0;
  virtual void captureError(const std::string& text) = 0;

  static Client* instance;
  static std::mutex instanceMutex;
};

// The client in the slot, or null.
Client* currentClient();

void safeAddTag(const std::string& key, const std::string& value);
std::string safeBlacklist(const std::string& text);
std::string safeFilter(const std::string& text);

}  // namespace sentry
