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

// The slowest transfers may be, ended as timed out below it. A stall: an attempt whose own
// average over any `window` falls below `bytesPerSecond`. A trickle: the queue's transfers
// together, while any of them is not paused by its handler, averaging less than
// `lineBytesPerSecond` over `lineWindow`; each attempt that has run that long then ends. A
// line of 20 Mbit/s carries 2.5 MB/s, 150 times the trickle floor; 16 KiB/s (128 kbit/s) is
// slower than any line an update of hundreds of megabytes can finish on within hours, and
// what a server that drips to hold the update stays under. A transfer alone may fall below
// the trickle floor while the others keep the line busy (many share one line, and a server
// sends its streams in its own order). Time paused by a handler does not count. Every
// attempt starts with the floor in force at that moment.
struct SpeedFloor {
  std::int64_t bytesPerSecond = 1024;
  std::chrono::milliseconds window{60000};
  std::int64_t lineBytesPerSecond = 16 * 1024;
  std::chrono::milliseconds lineWindow{30000};
};
SpeedFloor speedFloor();
// Tests shorten the windows.
void setSpeedFloor(const SpeedFloor& floor);

// The bytes a queue's transfers receive together, sampled to tell a trickle. The worker's.
struct LineSpeed {
  using Clock = std::chrono::steady_clock;
  std::int64_t received = 0;
  Clock::time_point checked{};
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples;  // oldest first, a few
};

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
  // Paused by the handler (it took no bytes), since when it last received, and whether the
  // queue ended it as part of a trickle (at its next progress report).
  bool paused = false;
  bool restartSpeed = false;  // resumed: its speed is measured afresh
  Clock::time_point receivingSince{};
  bool endNow = false;
  LineSpeed* line = nullptr;  // the queue's, while the transfer runs
  // The status of the answer under way, and whether its body was not read because that
  // status is an error (for a bounded request, whose body must be what was asked for).
  int answerStatus = 0;
  bool errorAnswer = false;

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

// Stores how the transfer of `easy` ended in the record's request, and logs it.
void recordOutcome(NetRequestInternal& record, CURL* easy, CURLcode result);

// Applies the trickle floor to the running transfers (at most a few times a window): when
// those not paused together fell below it, each that has received for a whole window is
// ended at its next progress report.
void endTrickle(LineSpeed& line, const std::vector<NetRequestInternal*>& running);

// The callbacks, exposed for tests that drive them without a transfer.
namespace callbacks {
size_t write(char* data, size_t size, size_t count, void* record);
int transferInfo(void* record, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
size_t header(char* data, size_t size, size_t count, void* record);
size_t read(char* buffer, size_t size, size_t count, void* record);
int seek(void* record, curl_off_t offset, int origin);
}  // namespace callbacks

}  // namespace brelin::net
