/*
 * Holds the process-wide client slot and the helpers that forward to it. They copy the pointer
 * under the lock and call the client after releasing it; with an empty slot, tags are dropped and
 * texts come back unchanged.
 */
#include "report/client.h"

namespace sentry {

Client* Client::instance = nullptr;
std::mutex Client::instanceMutex;

Client* currentClient() {
  std::lock_guard lock(Client::instanceMutex);
  return Client::instance;
}

void safeAddTag(const std::string& key, const std::string& value) {
  if (Client* client = currentClient()) client->addTag(key, value);
}

std::string safeBlacklist(const std::string& text) {
  Client* client = currentClient();
  return client != nullptr ? client->blacklist(text) : text;
}

std::string safeFilter(const std::string& text) {
  Client* client = currentClient();
  return client != nullptr ? client->filter(text) : text;
}

}  // namespace sentry
