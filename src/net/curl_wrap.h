// The one door to libcurl. Every call goes through a wrapper that forwards only once the
// library has been initialised (CurlWrap::initialize); before that each wrapper does
// nothing and returns its failure value, so a queue used too early never touches libcurl.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace CurlWrap {

bool initialize();
void teardown();
bool initialized();

CURLM* multi_init();
CURLMcode multi_cleanup(CURLM* multi);
CURLMcode multi_perform(CURLM* multi, int* running);
CURLMcode multi_wait(CURLM* multi, int timeoutMs, int* numfds);
CURLMcode multi_poll(CURLM* multi, int timeoutMs, int* numfds);
CURLMcode multi_wakeup(CURLM* multi);
CURLMsg* multi_info_read(CURLM* multi, int* messagesLeft);
CURLMcode multi_add_handle(CURLM* multi, CURL* easy);
CURLMcode multi_remove_handle(CURLM* multi, CURL* easy);
CURLMcode multi_timeout(CURLM* multi, long* timeoutMs);
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, long value);
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, void* value);
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, curl_socket_callback value);
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, curl_multi_timer_callback value);
CURLMcode multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running);
CURLMcode multi_fdset(CURLM* multi, fd_set* read, fd_set* write, fd_set* except, int* maxfd);

CURL* easy_init();
void easy_reset(CURL* easy);
void easy_cleanup(CURL* easy);
CURLcode easy_perform(CURL* easy);
CURLcode easy_pause(CURL* easy, int bitmask);
CURLcode easy_setopt(CURL* easy, CURLoption option, const std::string& value);
CURLcode easy_setopt(CURL* easy, CURLoption option, const char* value);
CURLcode easy_setopt(CURL* easy, CURLoption option, long value);
CURLcode easy_setopt(CURL* easy, CURLoption option, void* value);
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_write_callback value);
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_xferinfo_callback value);
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_seek_callback value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, void** value);
curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);

}  // namespace CurlWrap

namespace brelin::net {
// The global libcurl initialisation; call once, before any thread uses a queue.
bool initialize();
}  // namespace brelin::net
