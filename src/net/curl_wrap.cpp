#include "net/curl_wrap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace CurlWrap {
namespace {
std::mutex initMutex;
std::atomic<bool> ready{false};
}  // namespace

bool initialize() {
  std::lock_guard lock(initMutex);
  // Repeated calls succeed without a second curl_global_init, so a single teardown() balances them
  // all.
  if (ready) return true;
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
  ready = true;
  // Registered only after a successful set-up. If teardown() was already called by hand, the exit
  // call finds ready false and returns.
  std::atexit(teardown);
  return true;
}

void teardown() {
  std::lock_guard lock(initMutex);
  if (!ready) return;
  curl_global_cleanup();
  ready = false;
}

bool initialized() { return ready.load(std::memory_order_acquire); }

CURLM* multi_init() { return ready ? curl_multi_init() : nullptr; }
CURLMcode multi_cleanup(CURLM* m) { return ready ? curl_multi_cleanup(m) : CURLM_BAD_HANDLE; }

CURLMcode multi_perform(CURLM* m, int* running) {
  if (ready) return curl_multi_perform(m, running);
  *running = 0;
  // The count was set to 0, so a loop that runs while transfers are active ends.
  return CURLM_BAD_HANDLE;
}

CURLMcode multi_wait(CURLM* m, int timeoutMs, int* numfds) {
  if (ready) return curl_multi_wait(m, nullptr, 0, timeoutMs, numfds);
  // numfds may be null, as in libcurl. The -1 differs from the 0 that a plain timeout gives; this
  // path returns at once without waiting timeoutMs.
  if (numfds != nullptr) *numfds = -1;
  return CURLM_BAD_HANDLE;
}

CURLMcode multi_poll(CURLM* m, int timeoutMs, int* numfds) {
  if (ready) return curl_multi_poll(m, nullptr, 0, timeoutMs, numfds);
  if (numfds != nullptr) *numfds = -1;
  return CURLM_BAD_HANDLE;
}

CURLMcode multi_wakeup(CURLM* m) { return ready ? curl_multi_wakeup(m) : CURLM_BAD_HANDLE; }

CURLMsg* multi_info_read(CURLM* m, int* left) {
  if (ready) return curl_multi_info_read(m, left);
  *left = 0;
  return nullptr;
}

CURLMcode multi_add_handle(CURLM* m, CURL* e) { return ready ? curl_multi_add_handle(m, e) : CURLM_BAD_HANDLE; }
CURLMcode multi_remove_handle(CURLM* m, CURL* e) { return ready ? curl_multi_remove_handle(m, e) : CURLM_BAD_HANDLE; }

CURLMcode multi_setopt(CURLM* m, CURLMoption option, long value) {
  return ready ? curl_multi_setopt(m, option, value) : CURLM_BAD_HANDLE;
}

CURLMcode multi_setopt(CURLM* m, CURLMoption option, void* value) {
  return ready ? curl_multi_setopt(m, option, value) : CURLM_BAD_HANDLE;
}

CURLMcode multi_setopt(CURLM* m, CURLMoption option, curl_socket_callback value) {
  return ready ? curl_multi_setopt(m, option, value) : CURLM_BAD_HANDLE;
}

CURLMcode multi_setopt(CURLM* m, CURLMoption option, curl_multi_timer_callback value) {
  return ready ? curl_multi_setopt(m, option, value) : CURLM_BAD_HANDLE;
}

CURLMcode multi_socket_action(CURLM* m, curl_socket_t socket, int events, int* running) {
  if (ready) return curl_multi_socket_action(m, socket, events, running);
  *running = 0;
  return CURLM_BAD_HANDLE;
}

CURLMcode multi_timeout(CURLM* m, long* timeoutMs) {
  if (ready) return curl_multi_timeout(m, timeoutMs);
  *timeoutMs = -1;
  // libcurl itself uses -1 for "no timeout set".
  return CURLM_BAD_HANDLE;
}

CURLMcode multi_fdset(CURLM* m, fd_set* r, fd_set* w, fd_set* x, int* maxfd) {
  if (ready) return curl_multi_fdset(m, r, w, x, maxfd);
  *maxfd = -1;
  // As in libcurl, -1 means no descriptors; the three sets are left unchanged.
  return CURLM_BAD_HANDLE;
}

CURL* easy_init() { return ready ? curl_easy_init() : nullptr; }
void easy_reset(CURL* e) {
  if (ready) curl_easy_reset(e);
}
void easy_cleanup(CURL* e) {
  if (ready) curl_easy_cleanup(e);
}
CURLcode easy_perform(CURL* e) { return ready ? curl_easy_perform(e) : CURLE_FAILED_INIT; }
CURLcode easy_pause(CURL* e, int bitmask) { return ready ? curl_easy_pause(e, bitmask) : CURLE_FAILED_INIT; }

CURLcode easy_setopt(CURL* e, CURLoption o, const std::string& v) { return easy_setopt(e, o, v.c_str()); }
CURLcode easy_setopt(CURL* e, CURLoption o, const char* v) {
  return ready ? curl_easy_setopt(e, o, v) : CURLE_FAILED_INIT;
}
CURLcode easy_setopt(CURL* e, CURLoption o, long v) { return ready ? curl_easy_setopt(e, o, v) : CURLE_FAILED_INIT; }
CURLcode easy_setopt(CURL* e, CURLoption o, void* v) { return ready ? curl_easy_setopt(e, o, v) : CURLE_FAILED_INIT; }
CURLcode easy_setopt(CURL* e, CURLoption o, curl_write_callback v) {
  return ready ? curl_easy_setopt(e, o, v) : CURLE_FAILED_INIT;
}
CURLcode easy_setopt(CURL* e, CURLoption o, curl_xferinfo_callback v) {
  return ready ? curl_easy_setopt(e, o, v) : CURLE_FAILED_INIT;
}
CURLcode easy_setopt(CURL* e, CURLoption o, curl_seek_callback v) {
  return ready ? curl_easy_setopt(e, o, v) : CURLE_FAILED_INIT;
}

CURLcode easy_getinfo(CURL* e, CURLINFO i, long* v) {
  if (ready) return curl_easy_getinfo(e, i, v);
  *v = 0;
  return CURLE_FAILED_INIT;
}
CURLcode easy_getinfo(CURL* e, CURLINFO i, char** v) {
  if (ready) return curl_easy_getinfo(e, i, v);
  *v = nullptr;
  return CURLE_FAILED_INIT;
}
CURLcode easy_getinfo(CURL* e, CURLINFO i, void** v) {
  if (ready) return curl_easy_getinfo(e, i, v);
  *v = nullptr;
  return CURLE_FAILED_INIT;
}

// Null means nothing was appended and the old list still exists, so keep the old pointer until the
// result is checked.
curl_slist* slist_append(curl_slist* list, const char* text) { return ready ? curl_slist_append(list, text) : nullptr; }
void slist_free_all(curl_slist* list) {
  if (ready) curl_slist_free_all(list);
}

}  // namespace CurlWrap

namespace brelin::net {
bool initialize() { return CurlWrap::initialize(); }
}  // namespace brelin::net
