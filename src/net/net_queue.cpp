#include "net/net_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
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
using Clock = std::chrono::steady_clock;

#define NET_LOG_INFO logging::log(LSeverity::Info, __FILE__, __LINE__)

class NetQueuePrivate {
 public:
  NetQueuePrivate(std::string agent, NetQueue::Limits limits)
      : maxActive(std::max(1, limits.transfers)),
        connectionsPerHost(limits.connectionsPerHost),
        userAgent(std::move(agent)) {}

  void queue_add(NetRequestInternal* record);
  // Under the mutex: the record waits until its notBefore, or joins the back of the line.
  void enqueue(NetRequestInternal* record);
  void wake();
  // Ends the worker's wait. REQUIRES: mutex held, multi set.
  void wakeWorker();
  void resume(const std::shared_ptr<NetRequest>& request);
  void thread_fn();
  // Under the mutex: retries whose time has come (or that were aborted) join the line; the
  // time until the next one is due.
  std::chrono::milliseconds promoteDue();
  bool startPending(CURLM* multi);
  void applyResumes();
  void handle_curl_msg(CURLM* multi, CURLMsg* message);
  // The handler's verdict on a finished attempt: done, failed or queued again.
  void judge(NetRequestInternal* record);
  // A transfer that ended well tells the link meter how fast its answer came.
  void measure(CURL* easy);
  void shutdown();

  std::mutex mutex;
  std::thread worker;
  int stopRequested = 0;
  std::deque<NetRequestInternal*> pending;
  std::multimap<Clock::time_point, NetRequestInternal*> delayed;  // retries waiting for their time
  std::vector<std::shared_ptr<NetRequest>> resumed;               // since the worker last looked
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
  int running = 0;
  // The worker's: the transfers running, by request; the hosts of the transfers, and
  // whether the next request waits for its host (a first answer, or a free connection).
  std::unordered_map<const NetRequest*, NetRequestInternal*> transfers;
  std::map<std::string, HostState> hosts;
  bool waitingForAnswer = false;
  LineSpeed line;
  LinkMeter meter;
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

void NetQueuePrivate::enqueue(NetRequestInternal* record) {
  const Clock::time_point at = record->request->notBefore;
  if (at > Clock::now() && record->request->abortRequested.load() == 0) {
    delayed.emplace(at, record);
  } else {
    pending.push_front(record);
  }
}

void NetQueuePrivate::queue_add(NetRequestInternal* record) {
  std::unique_lock lock(mutex);
  enqueue(record);
  if (!worker.joinable()) {
    try {
      worker = std::thread([this] { thread_fn(); });
    } catch (const std::system_error& e) {
      // Without a worker nothing would ever finish the request: end it now instead of
      // leaving its caller blocked.
      std::erase(pending, record);
      std::erase_if(delayed, [record](const auto& entry) { return entry.second == record; });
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
  // wake-up makes come at once; an aborted retry stops waiting for its time.
  abortAsked = true;
  if (multi != nullptr) wakeWorker();
  wakeUp.notify_one();
}

void NetQueuePrivate::resume(const std::shared_ptr<NetRequest>& request) {
  std::lock_guard lock(mutex);
  resumed.push_back(request);
  if (multi != nullptr) wakeWorker();
  wakeUp.notify_one();
}

std::chrono::milliseconds NetQueuePrivate::promoteDue() {
  const Clock::time_point now = Clock::now();
  for (auto it = delayed.begin(); it != delayed.end();) {
    if (it->first > now && it->second->request->abortRequested.load() == 0) {
      ++it;
      continue;
    }
    pending.push_front(it->second);
    it = delayed.erase(it);
  }
  if (delayed.empty()) return std::chrono::milliseconds::max();
  return std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first - now);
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
  record->line = &line;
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
  transfers.emplace(record->request.get(), record);
  ++running;
  return true;
}

void NetQueuePrivate::applyResumes() {
  std::vector<std::shared_ptr<NetRequest>> now;
  {
    std::lock_guard lock(mutex);
    now.swap(resumed);
  }
  for (const auto& request : now) {
    const auto found = transfers.find(request.get());
    if (found == transfers.end() || !found->second->paused) continue;
    NetRequestInternal* record = found->second;
    record->paused = false;
    record->restartSpeed = true;
    record->receivingSince = Clock::now();
    // libcurl delivers the bytes it held at once, maybe pausing the transfer again.
    CurlWrap::easy_pause(record->handle, CURLPAUSE_CONT);
  }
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
  std::vector<NetRequestInternal*> runningNow;
  while (!stopping) {
    std::chrono::milliseconds nextDue;
    {
      std::lock_guard lock(mutex);
      nextDue = promoteDue();
    }
    applyResumes();
    // Fill the free transfer slots in queuing order.
    while (running < maxActive && startPending(m)) {}
    for (NetRequestInternal* record : std::exchange(refused, {})) judge(record);
    bool everyTransfer = !events;
    if (events) {
      watch.drive(m);
      std::lock_guard lock(mutex);
      everyTransfer = std::exchange(abortAsked, false);
    }
    if (everyTransfer) {
      int stillRunning = 0;
      while (CurlWrap::multi_perform(m, &stillRunning) == CURLM_CALL_MULTI_PERFORM) {}
    }
    int messagesLeft = 0;
    while (CURLMsg* message = CurlWrap::multi_info_read(m, &messagesLeft)) handle_curl_msg(m, message);
    if (running > 0) {
      runningNow.clear();
      for (const auto& [request, record] : transfers) runningNow.push_back(record);
      endTrickle(line, runningNow);
    }

    bool busy = false;
    {
      std::lock_guard lock(mutex);
      busy = (!pending.empty() && running < maxActive && !waitingForAnswer) || !resumed.empty();
      pollingWithFreeSlot = running > 0 && !busy && running < maxActive;
    }
    if (running > 0 && !busy) {
      // Socket activity, a new request or resume (a wake-up), the next retry's time or the
      // 1000 ms limit ends the wait.
      const auto wait = std::max(std::min<std::chrono::milliseconds>(nextDue, std::chrono::milliseconds(1000)),
                                 std::chrono::milliseconds(0));
      if (events) {
        watch.wait(wait);
      } else {
        int fds = 0;
        CurlWrap::multi_poll(m, static_cast<int>(wait.count()), &fds);
      }
      std::lock_guard lock(mutex);
      pollingWithFreeSlot = false;
      continue;
    }
    if (running == 0) {
      std::unique_lock lock(mutex);
      for (;;) {
        nextDue = promoteDue();
        if (!pending.empty() || !resumed.empty()) break;
        if (stopRequested == 1 && delayed.empty()) {
          stopRequested = 0;
          stopping = true;
          break;
        }
        const auto slice = std::min<std::chrono::milliseconds>(nextDue, std::chrono::seconds(30));
        wakeUp.wait_for(lock, slice);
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
    REPORT_CRUMB(Network, Error) << "NetQueue: CURL message handler called with no handle: "
                                 << static_cast<int>(message->msg);
    REPORT_EVENT << "CURL message handler called with no handle";
    return;
  }
  CURL* easy = message->easy_handle;
  const CURLcode result = message->data.result;
  void* privateData = nullptr;
  CurlWrap::easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
  auto* record = static_cast<NetRequestInternal*>(privateData);
  recordOutcome(*record, easy, result);
  if (result == CURLE_OK) measure(easy);

  CurlWrap::multi_remove_handle(m, easy);
  // The attempt holds no libcurl state while the handler decides.
  handles.recycle(*record);
  transfers.erase(record->request.get());
  record->line = nullptr;
  --running;
  if (record->hostState != nullptr) {
    --record->hostState->running;
    record->hostState = nullptr;
  }
  judge(record);
}

void NetQueuePrivate::measure(CURL* easy) {
  // Microseconds from the start of the transfer.
  static_assert(std::is_same_v<curl_off_t, long>);
  long sent = 0;
  long first = 0;
  long total = 0;
  long bytes = 0;
  CurlWrap::easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  CurlWrap::easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
  CurlWrap::easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
  CurlWrap::easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  if (first <= 0 || first < sent || total < first) return;
  meter.answered(bytes, static_cast<double>(first - sent) / 1e6, static_cast<double>(total - first) / 1e6);
}

void NetQueuePrivate::judge(NetRequestInternal* record) {
  const std::shared_ptr<NetRequest> request = record->request;
  const std::shared_ptr<NetHandler> handler = request->getHandler();
  const int verdict = handler ? handler->finish(request.get()) : -1;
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
      enqueue(record);
      return;
    }
    default: break;
  }
  record->releaseTransfer();
  delete record;
  request->completion.set_value();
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

NetQueue::NetQueue(const std::string& userAgent, Limits limits)
    : d(std::make_unique<NetQueuePrivate>(userAgent, limits)) {
  NET_LOG_INFO << "NetQueue: Setting up.";
}

NetQueue::~NetQueue() { d->shutdown(); }

void NetQueue::queue_action(std::shared_ptr<NetRequest> request) {
  d->queue_add(new NetRequestInternal{std::move(request)});
}

void NetQueue::abort(const std::shared_ptr<NetRequest>& request) {
  request->abortRequested.store(1);
  d->wake();
}

void NetQueue::resume(const std::shared_ptr<NetRequest>& request) { d->resume(request); }

LinkEstimate NetQueue::link() const { return d->meter.estimate(); }

bool runRequest(NetQueue& queue, const std::shared_ptr<NetRequest>& request) {
  auto done = request->completion.get_future();
  queue.queue_action(request);
  done.wait();
  return request->status == NetRequest::Succeeded;
}

}  // namespace brelin::net
