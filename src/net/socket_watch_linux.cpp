/*
 * Waits on one epoll instance that holds libcurl's sockets and an eventfd for wake-ups. libcurl
 * reports through onSocket and onTimer, which maintain watched_ and due_; wait() turns epoll
 * events into entries of ready_, and drive() hands these back to libcurl, whose callbacks may
 * change the same members during the call. wait() appends to ready_ without clearing it, so a
 * drive() belongs after each wait().
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "net/curl_wrap.h"
#include "net/socket_watch.h"

namespace brelin::net {

using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t interestOf(int what) {
  std::uint32_t events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
  return events;
}

}  // namespace

SocketWatch::SocketWatch() : poller_(::epoll_create1(EPOLL_CLOEXEC)), waker_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (poller_ >= 0 && waker_ >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = waker_;
    ::epoll_ctl(poller_, EPOLL_CTL_ADD, waker_, &e);
  }
}

SocketWatch::~SocketWatch() {
  if (poller_ >= 0) ::close(poller_);
  if (waker_ >= 0) ::close(waker_);
}

bool SocketWatch::attach(CURLM* multi) {
  if (poller_ < 0 || waker_ < 0) return false;
  CurlWrap::multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(onSocket));
  CurlWrap::multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  CurlWrap::multi_setopt(multi, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(onTimer));
  CurlWrap::multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  return true;
}

int SocketWatch::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<SocketWatch*>(self)->watch(socket, what);
  return 0;
}

// A negative timeout cancels the timer and zero makes it due at once. Only the deadline is stored
// here; drive() acts on it later.
int SocketWatch::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* watch = static_cast<SocketWatch*>(self);
  if (timeoutMs < 0) {
    watch->due_.reset();
  } else {
    watch->due_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void SocketWatch::watch(curl_socket_t socket, int what) {
  const auto known = watched_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (known == watched_.end()) return;
    watched_.erase(known);
    // libcurl may already have closed it; then the kernel has forgotten it too.
    ::epoll_ctl(poller_, EPOLL_CTL_DEL, socket, nullptr);
    // What the last wait found for it is stale now.
    ready_.erase(std::remove_if(ready_.begin(), ready_.end(), [socket](const auto& r) { return r.first == socket; }),
                 ready_.end());
    return;
  }
  epoll_event e{};
  e.events = interestOf(what);
  e.data.fd = socket;
  if (known == watched_.end()) {
    watched_.emplace(socket, what);
    // EEXIST means epoll still holds this descriptor number although watched_ does not, so the
    // entry is modified instead.
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, socket, &e) != 0 && errno == EEXIST) {
      ::epoll_ctl(poller_, EPOLL_CTL_MOD, socket, &e);
    }
  } else if (known->second != what) {
    known->second = what;
    ::epoll_ctl(poller_, EPOLL_CTL_MOD, socket, &e);
  }
}

void SocketWatch::wait(std::chrono::milliseconds limit) {
  auto timeout = limit;
  if (due_) {
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would spin until the
    // deadline. A deadline already past clamps to 0; `limit` must not be negative.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  epoll_event events[64];
  int n = 0;
  do {
    n = ::epoll_wait(poller_, events, 64, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == waker_) {
      std::uint64_t count = 0;
      // The first read takes the whole count, so several wakes merge into one; the next fails
      // because the descriptor is non-blocking, which ends the loop. Left unread, the count would
      // end every later wait at once.
      while (::read(waker_, &count, sizeof count) > 0) {}
      continue;
    }
    int mask = 0;
    // A hang-up counts as readable, so that libcurl reads and discovers the end itself.
    if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) mask |= CURL_CSELECT_IN;
    if ((events[i].events & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
    if ((events[i].events & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
    ready_.emplace_back(fd, mask);
  }
}

void SocketWatch::drive(CURLM* multi) {
  int running = 0;
  // Callbacks from inside these calls may change what is watched: each socket is taken off
  // the list before libcurl acts on it.
  while (!ready_.empty()) {
    const auto [socket, mask] = ready_.back();
    ready_.pop_back();
    CurlWrap::multi_socket_action(multi, socket, mask, &running);
  }
  if (due_ && *due_ <= Clock::now()) {
    // Cleared before the call, since libcurl may set a new deadline through onTimer during it, and
    // a later reset would lose that.
    due_.reset();
    CurlWrap::multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void SocketWatch::wake() {
  // The count stays in the eventfd until wait() reads it, so a wake given between two waits is
  // kept.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(waker_, &one, sizeof one);
}

}  // namespace brelin::net
