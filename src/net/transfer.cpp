#include "net/transfer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/log_stream.h"
#include "net/curl_wrap.h"
#include "report/streams.h"
#include "util/strings.h"

namespace brelin::net {

using sentry::details::Category;
using SSeverity = sentry::details::Severity;
using LSeverity = logging::Severity;

namespace {

std::atomic<std::int64_t> floorBytesPerSecond{SpeedFloor{}.bytesPerSecond};
std::atomic<std::int64_t> floorWindowMs{SpeedFloor{}.window.count()};
std::atomic<std::int64_t> lineBytesPerSecond{SpeedFloor{}.lineBytesPerSecond};
std::atomic<std::int64_t> lineWindowMs{SpeedFloor{}.lineWindow.count()};

// Whether the attempt has stayed below the speed floor over the last window, given the bytes
// moved so far. Samples are kept at a sixteenth of the window apart, so the check looks back
// between one window and a sixteenth more.
bool belowFloor(NetRequestInternal& r, std::int64_t moved) {
  if (r.floor.bytesPerSecond <= 0 || r.floor.window.count() <= 0) return false;
  const auto now = NetRequestInternal::Clock::now();
  auto& samples = r.speedSamples;
  if (samples.empty() || now - samples.back().first >= r.floor.window / 16) samples.emplace_back(now, moved);
  while (samples.size() >= 2 && samples[1].first <= now - r.floor.window) samples.pop_front();
  const auto [since, movedThen] = samples.front();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
  if (elapsed < r.floor.window) return false;
  return (moved - movedThen) * 1000 < r.floor.bytesPerSecond * elapsed.count();
}

void stop(NetRequestInternal& r, std::string reason) {
  if (r.stopReason.empty()) r.stopReason = std::move(reason);
}

}  // namespace

void endTrickle(LineSpeed& line, const std::vector<NetRequestInternal*>& running) {
  const SpeedFloor floor = speedFloor();
  if (floor.lineBytesPerSecond <= 0 || floor.lineWindow.count() <= 0) return;
  const auto now = LineSpeed::Clock::now();
  if (now - line.checked < floor.lineWindow / 16) return;
  line.checked = now;
  const bool receiving =
      std::any_of(running.begin(), running.end(), [](const NetRequestInternal* r) { return !r->paused; });
  if (!receiving) {
    line.samples.clear();  // paused by their handlers: not slow
    return;
  }
  auto& samples = line.samples;
  samples.emplace_back(now, line.received);
  while (samples.size() >= 2 && samples[1].first <= now - floor.lineWindow) samples.pop_front();
  const auto [since, then] = samples.front();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
  if (elapsed < floor.lineWindow || (line.received - then) * 1000 >= floor.lineBytesPerSecond * elapsed.count()) return;
  for (NetRequestInternal* r : running) {
    if (r->paused || now - r->receivingSince < floor.lineWindow) continue;
    r->tooSlow = true;
    stop(*r, "the transfers were slower than " + std::to_string(floor.lineBytesPerSecond) +
                 " bytes per second together over " + std::to_string(floor.lineWindow.count()) + " ms");
    r->endNow = true;
  }
  samples.clear();
}

SpeedFloor speedFloor() {
  return SpeedFloor{floorBytesPerSecond.load(), std::chrono::milliseconds(floorWindowMs.load()),
                    lineBytesPerSecond.load(), std::chrono::milliseconds(lineWindowMs.load())};
}

void setSpeedFloor(const SpeedFloor& floor) {
  floorBytesPerSecond.store(floor.bytesPerSecond);
  floorWindowMs.store(floor.window.count());
  lineBytesPerSecond.store(floor.lineBytesPerSecond);
  lineWindowMs.store(floor.lineWindow.count());
}

void NetRequestInternal::releaseTransfer() {
  if (handle != nullptr) CurlWrap::easy_cleanup(handle);
  if (headerList != nullptr) CurlWrap::slist_free_all(headerList);
  handle = nullptr;
  headerList = nullptr;
}

HandlePool::~HandlePool() { clear(); }

void HandlePool::clear() {
  for (CURL* handle : idle_) CurlWrap::easy_cleanup(handle);
  idle_.clear();
}

CURL* HandlePool::take() {
  if (idle_.empty()) return CurlWrap::easy_init();
  CURL* handle = idle_.back();
  idle_.pop_back();
  return handle;
}

void HandlePool::recycle(NetRequestInternal& record) {
  CURL* handle = std::exchange(record.handle, nullptr);
  if (record.headerList != nullptr) CurlWrap::slist_free_all(std::exchange(record.headerList, nullptr));
  if (handle == nullptr) return;
  // A handle that grew a large receive buffer is not kept: the pool holds small ones only.
  if (record.request->receiveBufferSize > 0) {
    CurlWrap::easy_cleanup(handle);
    return;
  }
  // A reset keeps the cookie engine, with the cookies the last server set and the cookie files
  // named for that transfer: they were its alone. Naming no cookie file switches the engine
  // off and frees both, which leaves them as a new handle has them.
  CurlWrap::easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
  CurlWrap::easy_reset(handle);
  idle_.push_back(handle);
}

namespace callbacks {

size_t write(char* data, size_t size, size_t count, void* userdata) {
  auto* record = static_cast<NetRequestInternal*>(userdata);
  if (record == nullptr) return 0;
  const size_t length = size * count;
  NetRequest* request = record->request.get();
  // Every body byte arrives here: nothing past the stated size is looked at.
  const auto n = static_cast<std::int64_t>(length);
  // The body of an error answer is not what a bounded request asked for: the status says
  // all, and nothing of it is read.
  if (request->maxBytes >= 0 && record->answerStatus >= 400) {
    record->errorAnswer = true;
    return 0;
  }
  if (request->maxBytes >= 0 && n > request->maxBytes - record->received) {
    stop(*record, "the server sent more than the " + std::to_string(request->maxBytes) + " bytes expected");
    return 0;
  }
  if (request->handler) {
    switch (request->handler->take(request, data, length)) {
      case NetHandler::Taken::Stop: return 0;
      case NetHandler::Taken::Pause: record->paused = true; return CURL_WRITEFUNC_PAUSE;
      case NetHandler::Taken::All: break;
    }
  }
  record->received += n;
  if (record->line != nullptr) record->line->received += n;
  return length;
}

int transferInfo(void* userdata, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* record = static_cast<NetRequestInternal*>(userdata);
  if (record == nullptr) return 0;
  NetRequest* request = record->request.get();
  if (request->abortRequested.load() == 1 || record->endNow) return 1;
  if (record->restartSpeed) {
    record->speedSamples.assign(1, {NetRequestInternal::Clock::now(), dlNow + ulNow});
    record->restartSpeed = false;
  }
  if (!record->paused && belowFloor(*record, dlNow + ulNow)) {
    record->tooSlow = true;
    stop(*record, "the transfer was slower than " + std::to_string(record->floor.bytesPerSecond) +
                      " bytes per second over " + std::to_string(record->floor.window.count()) + " ms");
    return 1;
  }
  if (request->handler) request->handler->progress(request, dlNow + ulNow, dlTotal + ulTotal);
  return 0;
}

size_t header(char* data, size_t size, size_t count, void* userdata) {
  auto* record = static_cast<NetRequestInternal*>(userdata);
  if (data == nullptr || record == nullptr) return 0;
  record->headerBytes += static_cast<std::int64_t>(size * count);
  if (record->headerBytes > maxHeaderBytes) {
    stop(*record, "the server sent more than " + std::to_string(maxHeaderBytes) + " bytes of headers");
    return 0;
  }
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    int status = 0;
    if (std::sscanf(line.c_str(), "HTTP/%*s %d", &status) == 1) record->answerStatus = status;
  }
  if (record->hostState != nullptr) {
    // The status line tells the protocol, and with it whether the connection multiplexes.
    record->hostState->answered = true;
    if (line.rfind("HTTP/2", 0) == 0 || line.rfind("HTTP/3", 0) == 0) record->hostState->multiplexes = true;
  }
  const std::size_t colon = line.find(": ");
  if (colon != std::string::npos) record->request->responseHeaders[line.substr(0, colon)] = line.substr(colon + 1);
  return size * count;
}

size_t read(char* buffer, size_t size, size_t count, void* userdata) {
  auto* record = static_cast<NetRequestInternal*>(userdata);
  const std::string& body = record->request->body;
  const auto remaining = static_cast<std::int64_t>(body.size()) - record->readPosition;
  const auto n = static_cast<size_t>(
      std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(size * count), remaining)));
  std::memcpy(buffer, body.data() + record->readPosition, n);
  record->readPosition += static_cast<std::int64_t>(n);
  return n;
}

int seek(void* userdata, curl_off_t offset, int origin) {
  auto* record = static_cast<NetRequestInternal*>(userdata);
  const auto length = static_cast<std::int64_t>(record->request->body.size());
  std::int64_t position = offset;
  switch (origin) {
    case SEEK_SET: break;
    case SEEK_CUR: position += record->readPosition; break;
    case SEEK_END: position += length; break;
    default:
      sentry::logBreadCrumb(SSeverity::Error, __FILE__, __LINE__, Category::Network, "default")
          << logging::log(LSeverity::Error, __FILE__, __LINE__)
          << "NetQueue: CURL seek callback got invalid origin value: " << origin;
      REPORT_EVENT << "NetQueue: CURL seek callback got invalid origin value.";
      return CURL_SEEKFUNC_FAIL;
  }
  if (position < 0 || position > length) {
    sentry::logBreadCrumb(SSeverity::Error, __FILE__, __LINE__, Category::Network, "default")
        << logging::log(LSeverity::Error, __FILE__, __LINE__)
        << "NetQueue: CURL seek callback out of bounds: " << position << " size: " << length;
    REPORT_EVENT << "NetQueue: CURL seek callback out of bounds.";
    return CURL_SEEKFUNC_FAIL;
  }
  record->readPosition = position;
  return CURL_SEEKFUNC_OK;
}

}  // namespace callbacks

bool overTls(const std::string& url) { return util::toLower(std::string_view(url).substr(0, 8)) == "https://"; }

CURL* configureTransfer(NetRequestInternal* record, const std::string& queueUserAgent, HandlePool& handles) {
  NetRequest& r = *record->request;
  CURL* h = handles.take();
  if (h == nullptr) return nullptr;
  void* self = record;
  record->received = 0;
  record->headerBytes = 0;
  record->floor = speedFloor();
  record->speedSamples.assign(1, {NetRequestInternal::Clock::now(), 0});
  record->stopReason.clear();
  record->tooSlow = false;
  record->paused = false;
  record->restartSpeed = false;
  record->receivingSince = NetRequestInternal::Clock::now();
  record->endNow = false;
  record->answerStatus = 0;
  record->errorAnswer = false;

  // HTTP/2 where the server offers it over TLS, HTTP/1.1 otherwise. Over TLS a transfer
  // waits for a connection it can share rather than opening one of its own: the handshake
  // tells at once whether the server multiplexes. (Over plain HTTP that is known only from a
  // first answer, so waiting there would hold every transfer behind a slow one.)
  CurlWrap::easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (overTls(r.url)) CurlWrap::easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  CurlWrap::easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<void*>(record->errorBuffer));
  CurlWrap::easy_setopt(h, CURLOPT_USERAGENT, r.userAgent.empty() ? queueUserAgent : r.userAgent);
  CurlWrap::easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 30L);
  CurlWrap::easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  CurlWrap::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // A server that redirects without end would hold the transfer for ever.
  CurlWrap::easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
  CurlWrap::easy_setopt(h, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(callbacks::write));
  CurlWrap::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(callbacks::transferInfo));
  CurlWrap::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  CurlWrap::easy_setopt(h, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(callbacks::header));
  CurlWrap::easy_setopt(h, CURLOPT_HEADERDATA, self);
  CurlWrap::easy_setopt(h, CURLOPT_URL, r.url);
  CurlWrap::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  CurlWrap::easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CurlWrap::easy_setopt(h, CURLOPT_WRITEDATA, self);
  CurlWrap::easy_setopt(h, CURLOPT_XFERINFODATA, self);
  CurlWrap::easy_setopt(h, CURLOPT_PRIVATE, self);
  CurlWrap::easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
  // No compressed encoding is asked for: the bytes counted and hashed are the bytes received,
  // and a small response cannot unpack into gigabytes.
  CurlWrap::easy_setopt(h, CURLOPT_COOKIEFILE, "");
  // Signals cannot reach a worker thread safely; name resolution then has no alarm timeout.
  CurlWrap::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A transfer given up while its name is still being resolved lets the resolver's thread go
  // instead of waiting for it: a name server that never answers cannot hold the program's end.
  CurlWrap::easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // Users behind TLS-inspecting proxies name their CA bundle as the curl tool reads it.
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
    CurlWrap::easy_setopt(h, CURLOPT_CAINFO, bundle);
  }

  if (!r.pinnedKeys.empty()) {
    std::string pins;
    for (const std::string& key : r.pinnedKeys) pins += (pins.empty() ? "" : ";") + std::string("sha256//") + key;
    if (CurlWrap::easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pins) != CURLE_OK) {
      REPORT_EVENT << "NetQueue: failed to pin certificates... we are slightly less safe.";
    }
  }
  if (!r.cookies.empty()) {
    std::string lines;
    for (const auto& [name, value] : r.cookies) {
      if (!lines.empty()) lines += "\n";
      lines += r.host + "\tTRUE\t/\tFALSE\t0\t" + name + "\t" + value;
    }
    CurlWrap::easy_setopt(h, CURLOPT_COOKIELIST, lines);
  }
  if (r.timeoutMs != 0) CurlWrap::easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeoutMs));

  for (const auto& [key, value] : r.headers) {
    if (key.empty() || value.empty()) continue;
    if (curl_slist* appended = CurlWrap::slist_append(record->headerList, (key + ":" + value).c_str())) {
      record->headerList = appended;
    }
  }
  CurlWrap::easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<void*>(record->headerList));
  if (r.resumeFrom > 0) CurlWrap::easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(r.resumeFrom));
  // A stated length beyond the limit fails before the body; the write callback holds the rest.
  if (r.maxBytes > 0) CurlWrap::easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxBytes));
  if (r.receiveBufferSize > 0) CurlWrap::easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(r.receiveBufferSize));

  switch (r.method) {
    case NetRequest::Post:
    case NetRequest::Put:
      CurlWrap::easy_setopt(h, CURLOPT_UPLOAD, 1L);
      CurlWrap::easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method == NetRequest::Post ? "POST" : "PUT");
      CurlWrap::easy_setopt(h, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(callbacks::seek));
      CurlWrap::easy_setopt(h, CURLOPT_SEEKDATA, self);
      break;
    case NetRequest::Delete: CurlWrap::easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    case NetRequest::Get: break;
  }
  CurlWrap::easy_setopt(h, CURLOPT_READFUNCTION, static_cast<curl_write_callback>(callbacks::read));
  CurlWrap::easy_setopt(h, CURLOPT_READDATA, self);
  CurlWrap::easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  // Revocation checks are switched off only for Windows Schannel; this platform has none.
  return h;
}

}  // namespace brelin::net
