// What the net queue's worker sleeps on: the sockets libcurl asks it to watch, libcurl's
// timer, and a wake-up that any thread may give. The worker waits until one of them has
// something for it, then drives libcurl for exactly the sockets that are ready (or its timer,
// when due), so that transfers that wait cost nothing and a wake costs one pass.
// Worker thread only, except wake().
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brelin::net {

class SocketWatch {
 public:
  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Becomes the multi handle's socket and timer callbacks; false when the system refuses the
  // descriptors it needs (the worker then cannot wait on sockets at all).
  bool attach(CURLM* multi);
  // Sleeps until a watched socket is ready, libcurl's timer is due, wake() is called, or at
  // most `limit` has passed.
  void wait(std::chrono::milliseconds limit);
  // Lets libcurl act on what wait() found, and on its timer once due (at once after a transfer
  // was added: libcurl asks for that).
  void drive(CURLM* multi);
  // Ends the current or the next wait. Any thread.
  void wake();

 private:
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  void watch(curl_socket_t socket, int what);

  int poller_ = -1;                                           // the descriptor that collects readiness
  int waker_ = -1;                                            // written by wake()
  std::unordered_map<curl_socket_t, int> watched_;            // socket -> what libcurl waits for
  std::vector<std::pair<curl_socket_t, int>> ready_;          // found by the last wait, for drive
  std::optional<std::chrono::steady_clock::time_point> due_;  // libcurl's timer
};

}  // namespace brelin::net
