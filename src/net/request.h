// One HTTP(S) transfer: what to send and, once it has ended, its outcome. The caller fills
// a request on its own thread, queues it on a NetQueue and reads the outcome after its
// completion promise is fulfilled; in between only the queue's worker touches it, except
// abortRequested, which any thread may set. Handlers run on the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brelin::net {

class NetHandler;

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

class NetHandler {
 public:
  // Later: the verdict comes afterwards, through the Conclude given to decide().
  enum Verdict : int { Done = 0, Fail = 1, Retry = 2, Later = 3 };
  // Delivers a verdict (Done, Fail or Retry) once, from any thread.
  using Conclude = std::function<void(int verdict)>;

  virtual ~NetHandler() = default;
  // 0 done, 1 failed, 2 retry. By default: done when the transfer succeeded.
  virtual int finish(NetRequest* request);
  // What the queue asks when a transfer has ended. A handler whose verdict waits on work
  // elsewhere (bytes still being written on other threads) answers Later and calls
  // `conclude` exactly once; the request stays unfinished until then. By default: finish().
  virtual int decide(NetRequest* request, Conclude conclude);
  // Received data; true stops the transfer.
  virtual bool write(NetRequest* request, const char* data, std::size_t length);
  virtual void progress(NetRequest* request, long long now, long long total);
};

// Retries a request that did not succeed, up to maxRetries times.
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
