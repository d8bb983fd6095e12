// The queue's record of one request and the libcurl easy transfer made from it for each
// attempt: options in a fixed order, and the callbacks that feed the request's handler.
// Used only by the queue's worker thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/request.h"

namespace brelin::net {

// The slowest a transfer may be: an attempt whose average over any `window` falls below
// `bytesPerSecond` ends as timed out. A slow line passes it; a server that drips bytes to
// hold the update does not. Every transfer starts with the floor in force at that moment.
struct SpeedFloor {
  std::int64_t bytesPerSecond = 1024;
  std::chrono::milliseconds window{60000};
};
SpeedFloor speedFloor();
// Tests shorten the window.
void setSpeedFloor(const SpeedFloor& floor);

// At most this many bytes of response headers, and redirects, per attempt.
inline constexpr std::int64_t maxHeaderBytes = 256 * 1024;
inline constexpr long maxRedirects = 30;

// What the queue knows of a host: whether an answer has come over TLS (so that the protocol
// of its connection, and whether it multiplexes, is known), whether it multiplexes, and the
// transfers running.
struct HostState {
  bool answered = false;
  bool multiplexes = false;
  int running = 0;
};

struct NetRequestInternal {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<NetRequest> request;
  HostState* hostState = nullptr;  // the queue's, while the transfer runs
  std::int64_t readPosition = 0;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* handle = nullptr;
  curl_slist* headerList = nullptr;

  // The current attempt: bytes received, and why we stopped it, if we did.
  std::int64_t received = 0;
  std::int64_t headerBytes = 0;
  SpeedFloor floor{};
  std::deque<std::pair<Clock::time_point, std::int64_t>> speedSamples{};  // oldest first, a few
  std::string stopReason{};
  bool tooSlow = false;

  // Frees the easy handle and header list of the last attempt.
  void releaseTransfer();
};

// Easy handles of finished transfers, kept for the next ones: making and freeing a handle per
// request costs more than the small transfers it carries. A handle comes back with every
// option and cookie of its last transfer cleared; the connections it used stay in the multi
// handle's cache, as they do for a freed one. Worker thread only.
class HandlePool {
 public:
  HandlePool() = default;
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A kept handle, or a new one; null when libcurl refuses.
  CURL* take();
  // Takes back the record's handle (removed from any multi handle) and frees its header list.
  void recycle(NetRequestInternal& record);
  // Frees the kept handles.
  void clear();

 private:
  std::vector<CURL*> idle_;
};

// Whether the URL is reached over TLS, where the handshake tells the protocol.
bool overTls(const std::string& url);

// An easy handle from the pool configured for the record's request; null when libcurl refuses.
CURL* configureTransfer(NetRequestInternal* record, const std::string& queueUserAgent, HandlePool& handles);

// The callbacks, exposed for tests that drive them without a transfer.
namespace callbacks {
size_t write(char* data, size_t size, size_t count, void* record);
int transferInfo(void* record, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
size_t header(char* data, size_t size, size_t count, void* record);
size_t read(char* buffer, size_t size, size_t count, void* record);
int seek(void* record, curl_off_t offset, int origin);
}  // namespace callbacks

}  // namespace brelin::net
