// Runs requests on one worker thread that drives up to six libcurl transfers at once (more
// for a queue made with larger limits). Requests start in the order they were queued, none
// before its notBefore time; the outcome is classified into the request's status, the
// handler decides whether it is done, failed or retried (a retry waits in the queue for its
// time, then goes to the back of the line), and the completion promise is fulfilled last. A
// handler may pause its transfer (NetHandler::Taken::Pause); resume() lets it go on. HTTP/2
// is used where a server offers it, many transfers sharing one connection. Any thread may
// queue, abort and resume. The destructor returns only after every queued request has
// finished.
// REQUIRES: brelin::net::initialize() before the first request is queued.
#pragma once

#include <memory>
#include <string>

#include "net/link_meter.h"
#include "net/request.h"

namespace brelin::net {

class NetQueuePrivate;

class NetQueue {
 public:
  static constexpr const char* defaultUserAgent = "BlockvaleLauncher/1.0";

  struct Limits {
    int transfers = 6;           // running at once
    int connectionsPerHost = 0;  // 0: as many as transfers
  };
  // For the content service: transfers enough to keep a long line full with small files,
  // multiplexed over HTTP/2; over HTTP/1.1 at most 16 connections to one host.
  static constexpr Limits contentLimits{512, 16};

  NetQueue();
  explicit NetQueue(const std::string& userAgent);
  NetQueue(const std::string& userAgent, Limits limits);
  ~NetQueue();
  NetQueue(const NetQueue&) = delete;
  NetQueue& operator=(const NetQueue&) = delete;

  void queue_action(std::shared_ptr<NetRequest> request);
  // Asks a queued request to stop: it ends as Aborted at once when it is running, as soon as
  // it starts otherwise (a retry waiting for its time starts at once). Any thread.
  void abort(const std::shared_ptr<NetRequest>& request);
  // Lets a transfer its handler paused go on; nothing for one that is not paused. Any thread.
  void resume(const std::shared_ptr<NetRequest>& request);
  // The link as the answers so far measured it. Any thread.
  LinkEstimate link() const;

 private:
  std::unique_ptr<NetQueuePrivate> d;
};

// Queues the request and waits until it has finished; true when it succeeded.
bool runRequest(NetQueue& queue, const std::shared_ptr<NetRequest>& request);

}  // namespace brelin::net
