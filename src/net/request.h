// One HTTP(S) transfer: what to send and, once it has ended, its outcome. The caller fills
// a request on its own thread, queues it on a NetQueue and reads the outcome after its
// completion promise is fulfilled; in between only the queue's worker touches it, except
// abortRequested, which any thread may set. Handlers run on the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelin::net {

class NetHandler;
struct TransferOutcome;

// What kept the last attempt of a transfer from completing, as far as the network tells;
// None when it completed (its HTTP status may still be an error).
enum class TransferProblem : std::int32_t {
  None,
  HostNotFound,
  ConnectionRefused,
  NoRoute,
  TimedOut,
  ConnectionLost,
  UntrustedCertificate,
  SecureConnectionFailed,
  StoppedByHandler,  // the handler's write refused the data
  Aborted,
  Other,
};

class NetRequest {
 public:
  enum Method : std::int32_t { Get = 0, Post = 1, Put = 2, Delete = 3 };
  enum Status : std::int32_t { Pending = 0, Succeeded = 1, Failed = 2, TimedOut = 3, Aborted = 4 };

  explicit NetRequest(const std::string& url);
  NetRequest(const NetRequest&) = delete;
  NetRequest& operator=(const NetRequest&) = delete;

  void setHandler(std::shared_ptr<NetHandler> h) { handler = std::move(h); }
  std::shared_ptr<NetHandler> getHandler() const { return handler; }
  const std::string& getHost() const { return host; }
  // What log lines name the request by: its host when logHostOnly, else its URL.
  const std::string& getDescription() const { return logHostOnly ? host : url; }
  void setContentType(const std::string& type) { headers["Content-Type"] = type; }
  std::string debugGetRequestString() const;
  // The last attempt's outcome as a value.
  TransferOutcome outcome() const;

  std::string url;
  std::string host;
  std::string userAgent;  // empty: the queue's
  std::string body;
  std::map<std::string, std::string> headers;  // sent when key and value are both non-empty
  Method method = Get;
  std::atomic<std::int32_t> abortRequested{0};
  std::map<std::string, std::string> cookies;
  std::vector<std::string> pinnedKeys;  // Base64 SHA-256 of accepted server public keys
  std::shared_ptr<NetHandler> handler;
  std::int64_t timeoutMs = 0;   // whole transfer; 0: none
  std::int64_t resumeFrom = 0;  // applied when > 0
  // Bytes libcurl receives at once for this transfer (at most 512 KiB); 0: its default of
  // 16 KiB. Larger for large downloads: fewer calls into the handler.
  std::int64_t receiveBufferSize = 0;
  bool logHostOnly = false;
  // The most body bytes one attempt may receive; a server that sends more fails the attempt
  // at once. -1: no limit.
  std::int64_t maxBytes = -1;
  // The attempt does not start before this time: a retry waits here, in the queue, without
  // holding its worker.
  std::chrono::steady_clock::time_point notBefore{};

  Status status = Pending;
  std::int32_t httpCode = -100;
  TransferProblem problem = TransferProblem::None;
  // The last attempt's answer passed a bound (maxBytes, or the size of its headers) and was
  // stopped: refused, as a damaged answer is.
  bool overLimit = false;
  std::string errorText;
  std::map<std::string, std::string> responseHeaders;
  std::promise<void> completion;
};

// What became of a transfer's last attempt, as a value its callers read (why an update
// failed, whether to ask again): the status, the HTTP code, what kept it from completing,
// whether its answer passed a bound, the host, and how long a server that is busy asked us
// to wait (its Retry-After, in seconds).
struct TransferOutcome {
  NetRequest::Status status = NetRequest::Pending;
  std::int32_t httpCode = -100;
  TransferProblem problem = TransferProblem::None;
  bool overLimit = false;
  std::string host;
  std::optional<std::chrono::seconds> retryAfter;
};

// The seconds a Retry-After value asks for: a number of seconds, or an HTTP date (counted
// from `now`); none for anything else.
std::optional<std::chrono::seconds> retryAfterOf(const std::string& value, std::chrono::system_clock::time_point now);

class NetHandler {
 public:
  // What a handler did with received data: took it all, stops the transfer, or cannot take
  // it now and pauses the transfer, which delivers the same bytes again once resumed
  // (NetQueue::resume).
  enum class Taken { All, Stop, Pause };

  enum Verdict : int { Done = 0, Fail = 1, Retry = 2 };

  virtual ~NetHandler() = default;
  // 0 done, 1 failed, 2 retry (the request's notBefore says when). By default: done when the
  // transfer succeeded.
  virtual int finish(NetRequest* request);
  // Received data; true stops the transfer.
  virtual bool write(NetRequest* request, const char* data, std::size_t length);
  // Received data, for a handler that may pause its transfer. By default: write().
  virtual Taken take(NetRequest* request, const char* data, std::size_t length);
  virtual void progress(NetRequest* request, long long now, long long total);
};

// Retries a request that did not succeed, up to maxRetries times, as the retry policy
// (retry_policy.h) allows and after the wait it sets.
class RetryHandler : public NetHandler {
 public:
  explicit RetryHandler(int retries = 0) : maxRetries(retries) {}
  int finish(NetRequest* request) override;
  // Prepares for a new attempt.
  virtual void reset() {}

  int attempts = 0;
  int maxRetries = 0;
};

// Collects the response body in a caller-owned string.
class SaveToString : public RetryHandler {
 public:
  SaveToString(std::string* out, int retries = 0) : RetryHandler(retries), target(out) {}
  bool write(NetRequest* request, const char* data, std::size_t length) override;
  void reset() override { target->clear(); }

  std::string* target;
};

}  // namespace brelin::net
