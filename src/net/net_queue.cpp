#include "net/net_queue.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/log_stream.h"
#include "net/curl_wrap.h"
#include "net/socket_watch.h"
#include "net/transfer.h"
#include "report/streams.h"
#include "util/thread_name.h"

namespace brelin::net {

using sentry::details::Category;
using SSeverity = sentry::details::Severity;
using LSeverity = logging::Severity;

#define NET_LOG_INFO logging::log(LSeverity::Info, __FILE__, __LINE__)

namespace {

TransferProblem problemOf(CURLcode result, int osError) {
  switch (result) {
    case CURLE_OK: return TransferProblem::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransferProblem::HostNotFound;
    case CURLE_COULDNT_CONNECT:
      if (osError == ECONNREFUSED) return TransferProblem::ConnectionRefused;
      if (osError == ETIMEDOUT) return TransferProblem::TimedOut;
      return TransferProblem::NoRoute;
    case CURLE_OPERATION_TIMEDOUT: return TransferProblem::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return TransferProblem::UntrustedCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return TransferProblem::SecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return TransferProblem::ConnectionLost;
    case CURLE_WRITE_ERROR: return TransferProblem::StoppedByHandler;
    case CURLE_ABORTED_BY_CALLBACK: return TransferProblem::Aborted;
    default: return TransferProblem::Other;
  }
}

}  // namespace

class NetQueuePrivate {
 public:
  NetQueuePrivate(std::string agent, NetQueue::Limits limits)
      : maxActive(std::max(1, limits.transfers)), connectionsPerHost(limits.connectionsPerHost), userAgent(std::move(agent)) {}

  void queue_add(NetRequestInternal* record);
  void wake();
  // Ends the worker's wait. REQUIRES: mutex held, multi set.
  void wakeWorker();
  void abortAll();
  void thread_fn();
  bool startPending(CURLM* multi);
  void handle_curl_msg(CURLM* multi, CURLMsg* message);
  // Asks the handler of an attempt that has ended (holding no libcurl state) for its verdict.
  void judge(NetRequestInternal* record);
  // The handler's verdict on a finished attempt: done, failed or queued again.
  void applyVerdict(NetRequestInternal* record, int verdict);
  // A verdict given later, from any thread.
  void conclude(NetRequestInternal* record, int verdict);
  void applyConcluded();
  void shutdown();

  std::mutex mutex;
  std::thread worker;
  int stopRequested = 0;
  std::deque<NetRequestInternal*> pending;
  // Every request queued and not yet finished (pending, running, or awaiting its verdict).
  std::set<NetRequestInternal*> unfinished;
  // The worker's: attempts libcurl would not take, judged once the lock is let go.
  std::vector<NetRequestInternal*> refused;
  std::condition_variable wakeUp;
  const int maxActive;
  const int connectionsPerHost;
  const std::string userAgent;
  CURLM* multi = nullptr;  // the worker's, while it runs; guarded by mutex for wake-ups
  // Guarded by mutex: the worker is about to wait in curl_multi_poll with a slot free, so a
  // new request needs a wake-up. Requests queued in a burst wake it once.
  bool pollingWithFreeSlot = false;
  // Guarded by mutex: the worker is about to wait in curl_multi_poll; a verdict given later
  // wakes it once.
  bool polling = false;
  int running = 0;
  // Guarded by mutex: attempts whose handler answered Later, and the verdicts given since.
  int deferred = 0;
  std::vector<std::pair<NetRequestInternal*, int>> concluded;
  // The worker's: the hosts of the transfers, and whether the next request waits for its
  // host (a first answer, or a free connection).
  std::map<std::string, HostState> hosts;
  bool waitingForAnswer = false;
  HandlePool handles;  // the worker's
  SocketWatch watch;
  bool watching = false;  // the worker sleeps on `watch`, not in curl_multi_poll
  // Guarded by mutex: a transfer was asked to stop. It notices at its next progress report,
  // which a transfer whose socket is quiet gets only when every transfer is run once.
  bool abortAsked = false;
};

void NetQueuePrivate::wakeWorker() {
  if (watching) {
    watch.wake();
  } else {
    CurlWrap::multi_wakeup(multi);
  }
}

void NetQueuePrivate::conclude(NetRequestInternal* record, int verdict) {
  std::lock_guard lock(mutex);
  concluded.emplace_back(record, verdict);
  if (multi != nullptr && polling) {
    polling = false;
    pollingWithFreeSlot = false;
    wakeWorker();
  }
  wakeUp.notify_one();
}

void NetQueuePrivate::applyConcluded() {
  std::vector<std::pair<NetRequestInternal*, int>> verdicts;
  {
    std::lock_guard lock(mutex);
    if (concluded.empty()) return;
    verdicts.swap(concluded);
    deferred -= static_cast<int>(verdicts.size());
  }
  for (const auto& [record, verdict] : verdicts) applyVerdict(record, verdict);
}

void NetQueuePrivate::queue_add(NetRequestInternal* record) {
  std::unique_lock lock(mutex);
  pending.push_front(record);
  unfinished.insert(record);
  if (!worker.joinable()) {
    try {
      worker = std::thread([this] { thread_fn(); });
    } catch (const std::system_error& e) {
      // Without a worker nothing would ever finish the request: end it now instead of
      // leaving its caller blocked.
      pending.pop_front();
      unfinished.erase(record);
      lock.unlock();
      NetRequest& r = *record->request;
      sentry::logBreadCrumb(SSeverity::Error, __FILE__, __LINE__, Category::Network, "default")
          << logging::log(LSeverity::Error, __FILE__, __LINE__) << "NetQueue: cannot start the worker thread ("
          << e.what() << "): " << r.getDescription();
      r.status = NetRequest::Failed;
      r.errorText = "NetQueue: cannot start the worker thread";
      const auto request = record->request;
      delete record;
      request->completion.set_value();
      return;
    }
  }
  if (multi != nullptr && pollingWithFreeSlot) {
    pollingWithFreeSlot = false;
    wakeWorker();
  }
  wakeUp.notify_one();
}

void NetQueuePrivate::wake() {
  std::lock_guard lock(mutex);
  // The worker notices an abort at the next progress report of the transfer, which a
  // wake-up makes come at once.
  abortAsked = true;
  if (multi != nullptr) wakeWorker();
  wakeUp.notify_one();
}

bool NetQueuePrivate::startPending(CURLM* m) {
  std::lock_guard lock(mutex);
  waitingForAnswer = false;
  if (pending.empty()) return false;
  NetRequestInternal* record = pending.back();
  HostState& host = hosts[record->request->host];
  // Until the first transfer to a host over TLS has been answered, libcurl cannot tell
  // whether its connection multiplexes, and every transfer started meanwhile would open a
  // connection of its own. A host that does not multiplex gets no more transfers than it may
  // have connections: the rest would wait inside libcurl, which walks them on every call.
  const bool tls = overTls(record->request->url);
  if ((tls && !host.answered && host.running > 0) ||
      (!host.multiplexes && connectionsPerHost > 0 && host.running >= connectionsPerHost)) {
    waitingForAnswer = true;
    return false;
  }
  ++host.running;
  record->hostState = &host;
  pending.pop_back();
  NET_LOG_INFO << "NetQueue: Starting net action " << record->request->getDescription();
  record->readPosition = 0;
  record->releaseTransfer();
  record->errorBuffer[0] = '\0';
  record->handle = configureTransfer(record, userAgent, handles);
  if (record->handle == nullptr || CurlWrap::multi_add_handle(m, record->handle) != CURLM_OK) {
    // libcurl refused the transfer (not initialised, or out of resources): the attempt fails
    // at once, and its handler, which may be waiting for it, is told as for any other.
    NetRequest& r = *record->request;
    r.status = NetRequest::Failed;
    r.problem = TransferProblem::Other;
    r.overLimit = false;
    r.errorText = "NetQueue: the transfer could not be set up";
    record->releaseTransfer();
    if (record->hostState != nullptr) --record->hostState->running;
    record->hostState = nullptr;
    refused.push_back(record);
    return true;
  }
  ++running;
  return true;
}

void NetQueuePrivate::thread_fn() {
  utils::set_thread_name("NetQueue::thread_fn");
  REPORT_CRUMB(Network, Info) << "NetQueue: worker thread started.";
  CURLM* m = CurlWrap::multi_init();
  // Many streams on one connection where the server speaks HTTP/2; libcurl waits for a
  // connection that can multiplex rather than opening one per transfer (CURLOPT_PIPEWAIT).
  CurlWrap::multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // As many streams on one connection as common servers take (nginx: 128); libcurl's own
  // limit of 100 would open a connection for every transfer beyond it.
  CurlWrap::multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 128);
  if (connectionsPerHost > 0) CurlWrap::multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, connectionsPerHost);
  // libcurl tells which sockets to watch and when its timer is due: the worker then acts on
  // those alone rather than asking every transfer whether it has something to do.
  const bool events = watch.attach(m);
  {
    std::lock_guard lock(mutex);
    multi = m;
    watching = events;
  }
  bool stopping = false;
  while (!stopping) {
    applyConcluded();
    // Fill the free transfer slots in queuing order.
    while (running < maxActive && startPending(m)) {
    }
    for (NetRequestInternal* record : std::exchange(refused, {})) judge(record);
    bool everyTransfer = !events;
    if (events) {
      watch.drive(m);
      std::lock_guard lock(mutex);
      everyTransfer = std::exchange(abortAsked, false);
    }
    if (everyTransfer) {
      int stillRunning = 0;
      while (CurlWrap::multi_perform(m, &stillRunning) == CURLM_CALL_MULTI_PERFORM) {
      }
    }
    int messagesLeft = 0;
    while (CURLMsg* message = CurlWrap::multi_info_read(m, &messagesLeft)) handle_curl_msg(m, message);

    bool busy = false;
    {
      std::lock_guard lock(mutex);
      busy = (!pending.empty() && running < maxActive && !waitingForAnswer) || !concluded.empty();
      polling = running > 0 && !busy;
      pollingWithFreeSlot = polling && running < maxActive;
    }
    if (running > 0 && !busy) {
      // Socket activity, a new request or verdict (multi_wakeup) or the 1000 ms limit ends
      // the wait.
      if (events) {
        watch.wait(std::chrono::milliseconds(1000));
      } else {
        int fds = 0;
        CurlWrap::multi_poll(m, 1000, &fds);
      }
      std::lock_guard lock(mutex);
      polling = false;
      pollingWithFreeSlot = false;
      continue;
    }
    if (running == 0) {
      std::unique_lock lock(mutex);
      while (pending.empty() && concluded.empty()) {
        if (stopRequested == 1 && deferred == 0) {
          stopRequested = 0;
          stopping = true;
          break;
        }
        wakeUp.wait_for(lock, std::chrono::seconds(30));
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    multi = nullptr;
    watching = false;
  }
  handles.clear();
  CurlWrap::multi_cleanup(m);
  std::lock_guard lock(mutex);
  NET_LOG_INFO << "NetQueue: Worker thread shutting down.";
}

void NetQueuePrivate::handle_curl_msg(CURLM* m, CURLMsg* message) {
  if (message->msg != CURLMSG_DONE) {
    REPORT_CRUMB(Network, Error) << "NetQueue: Unrecognized CURL message: " << static_cast<int>(message->msg);
    REPORT_EVENT << "Unrecognized CURL message";
    return;
  }
  if (message->easy_handle == nullptr) {
    REPORT_CRUMB(Network, Error) << "NetQueue: CURL message handler called with no handle: " << static_cast<int>(message->msg);
    REPORT_EVENT << "CURL message handler called with no handle";
    return;
  }
  CURL* easy = message->easy_handle;
  const CURLcode result = message->data.result;
  void* privateData = nullptr;
  CurlWrap::easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
  auto* record = static_cast<NetRequestInternal*>(privateData);
  const std::shared_ptr<NetRequest> request = record->request;
  const std::string& description = request->getDescription();

  char* ip = nullptr;
  CurlWrap::easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  if (ip != nullptr && *ip != '\0') {
    NET_LOG_INFO << "NetQueue: Primary ip: " << ip << ", Host: " << request->getHost();
  } else {
    REPORT_CRUMB(Network, Error) << "NetQueue: No ip address available. Error code " << static_cast<int>(result)
                            << ", Host: " << request->getHost();
  }
  long code = 0;
  CurlWrap::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);

  enum class Outcome { Ok, Failed, WriteFailed, TimedOut, Aborted } outcome = Outcome::Ok;
  std::string errorText;
  long osError = 0;
  CurlWrap::easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  request->problem = problemOf(result, static_cast<int>(osError));
  request->overLimit = false;
  if (result != CURLE_OK) {
    errorText = record->errorBuffer;
    if (errorText.empty()) errorText = curl_easy_strerror(result);
    if (result == CURLE_FILESIZE_EXCEEDED && record->stopReason.empty()) {
      record->stopReason = "the server announced more than the " + std::to_string(request->maxBytes) + " bytes expected";
    }
    // We stopped it: a server that sent too much (its answer is refused, as a damaged one
    // is) or too slowly (it did not answer in time).
    if (!record->stopReason.empty()) {
      errorText = record->stopReason;
      request->problem = record->tooSlow ? TransferProblem::TimedOut : TransferProblem::None;
      request->overLimit = !record->tooSlow;
      REPORT_CRUMB(Network, Warning) << "NetQueue: " << errorText << ": " << description;
    }
    if (record->tooSlow || result == CURLE_OPERATION_TIMEDOUT ||
        (result == CURLE_COULDNT_CONNECT && errorText.find("Connection timed out") != std::string::npos)) {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action timed out: " << description;
      outcome = Outcome::TimedOut;
    } else if (result == CURLE_WRITE_ERROR) {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action failed in handler write: " << description;
      outcome = Outcome::WriteFailed;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action aborted: " << description;
      outcome = Outcome::Aborted;
    } else {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action failed with result \"" << errorText << "\" ("
                            << static_cast<int>(result) << ") : " << description;
      outcome = Outcome::Failed;
    }
  } else if (code >= 400) {
    REPORT_CRUMB(Network, Info) << "NetQueue: Action failed with HTTP status " << code << ": " << description;
  }
  request->httpCode = static_cast<std::int32_t>(code);
  switch (outcome) {
    case Outcome::Ok: request->status = code < 400 ? NetRequest::Succeeded : NetRequest::Failed; break;
    case Outcome::Failed:
    case Outcome::WriteFailed: request->status = NetRequest::Failed; break;
    case Outcome::TimedOut: request->status = NetRequest::TimedOut; break;
    case Outcome::Aborted: request->status = NetRequest::Aborted; break;
  }
  request->errorText = errorText;
  NET_LOG_INFO << "NetQueue: Action finished: " << description;

  CurlWrap::multi_remove_handle(m, easy);
  // The attempt holds no libcurl state while the handler decides, nor while a verdict given
  // later is awaited.
  handles.recycle(*record);
  --running;
  if (record->hostState != nullptr) {
    --record->hostState->running;
    record->hostState = nullptr;
  }
  judge(record);
}

void NetQueuePrivate::judge(NetRequestInternal* record) {
  const std::shared_ptr<NetRequest> request = record->request;
  const std::shared_ptr<NetHandler> handler = request->getHandler();
  if (!handler) {
    applyVerdict(record, -1);
    return;
  }
  const int verdict = handler->decide(request.get(), [this, record](int later) { conclude(record, later); });
  if (verdict != NetHandler::Later) {
    applyVerdict(record, verdict);
    return;
  }
  std::lock_guard lock(mutex);
  ++deferred;
}

void NetQueuePrivate::applyVerdict(NetRequestInternal* record, int verdict) {
  const std::shared_ptr<NetRequest> request = record->request;
  const std::string& description = request->getDescription();
  switch (verdict) {
    case NetHandler::Done:
      REPORT_CRUMB(Network, Info) << "NetQueue: Action finalized: " << description;
      request->status = NetRequest::Succeeded;
      break;
    case NetHandler::Fail:
      REPORT_CRUMB(Network, Info) << "NetQueue: Action failed in finalization: " << description;
      request->status = NetRequest::Failed;
      break;
    case NetHandler::Retry: {
      std::lock_guard lock(mutex);
      REPORT_CRUMB(Network, Info) << "NetQueue: Action should retry: " << description;
      request->status = NetRequest::Pending;
      request->httpCode = -100;
      request->problem = TransferProblem::None;
      request->errorText.clear();
      request->responseHeaders.clear();
      record->readPosition = 0;
      record->releaseTransfer();
      pending.push_front(record);
      return;
    }
    default: break;
  }
  record->releaseTransfer();
  {
    std::lock_guard lock(mutex);
    unfinished.erase(record);
  }
  delete record;
  request->completion.set_value();
}

void NetQueuePrivate::abortAll() {
  std::lock_guard lock(mutex);
  for (NetRequestInternal* record : unfinished) record->request->abortRequested.store(1);
  abortAsked = true;
  if (multi != nullptr) wakeWorker();
  wakeUp.notify_one();
}

void NetQueuePrivate::shutdown() {
  NET_LOG_INFO << "NetQueue: Initiating shutdown.";
  std::unique_lock lock(mutex);
  if (!worker.joinable()) return;
  stopRequested = 1;
  wakeUp.notify_one();
  lock.unlock();
  NET_LOG_INFO << "NetQueue: Waiting for worker thread to finish...";
  worker.join();
  NET_LOG_INFO << "NetQueue: Done.";
}

NetQueue::NetQueue() : NetQueue(defaultUserAgent) {}

NetQueue::NetQueue(const std::string& userAgent) : NetQueue(userAgent, Limits{}) {}

NetQueue::NetQueue(const std::string& userAgent, Limits limits) : d(std::make_unique<NetQueuePrivate>(userAgent, limits)) {
  NET_LOG_INFO << "NetQueue: Setting up.";
}

NetQueue::~NetQueue() { d->shutdown(); }

void NetQueue::queue_action(std::shared_ptr<NetRequest> request) { d->queue_add(new NetRequestInternal{std::move(request)}); }

void NetQueue::abort(const std::shared_ptr<NetRequest>& request) {
  request->abortRequested.store(1);
  d->wake();
}

void NetQueue::abortAll() { d->abortAll(); }

bool runRequest(NetQueue& queue, const std::shared_ptr<NetRequest>& request) {
  auto done = request->completion.get_future();
  queue.queue_action(request);
  done.wait();
  return request->status == NetRequest::Succeeded;
}

}  // namespace brelin::net
