// Runs requests on one worker thread that drives up to six libcurl transfers at once.
// Requests start in the order they were queued; the outcome is classified into the
// request's status, the handler decides whether it is done, failed or retried (retries go
// to the back of the line), and the completion promise is fulfilled last. Any thread may
// queue. The destructor returns only after every queued request has finished.
// REQUIRES: brelin::net::initialize() before the first request is queued.
#pragma once

#include <memory>
#include <string>

#include "net/request.h"

namespace brelin::net {

class NetQueuePrivate;

class NetQueue {
 public:
  static constexpr const char* defaultUserAgent = "BlockvaleLauncher/1.0";

  NetQueue();
  explicit NetQueue(const std::string& userAgent);
  ~NetQueue();
  NetQueue(const NetQueue&) = delete;
  NetQueue& operator=(const NetQueue&) = delete;

  void queue_action(std::shared_ptr<NetRequest> request);
  // Asks a queued request to stop: it ends as Aborted at once when it is running, as soon as
  // it starts otherwise. Any thread.
  void abort(const std::shared_ptr<NetRequest>& request);

 private:
  std::unique_ptr<NetQueuePrivate> d;
};

}  // namespace brelin::net
