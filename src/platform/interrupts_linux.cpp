#include "platform/interrupts.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "log/log_stream.h"

namespace brelin::platform {

struct InterruptWatch::State {
  int signals = -1;  // signalfd for SIGINT
  int stop = -1;     // eventfd: the watch ends
  std::mutex mutex;  // held while the handler runs
  std::function<void()> handler;
  std::thread thread;

  void watch() {
    pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if ((fds[0].revents & POLLIN) == 0 || ::read(signals, &info, sizeof info) != sizeof info) continue;
      logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Interrupted (Ctrl-C).";
      std::lock_guard lock(mutex);
      if (handler) handler();
    }
  }
};

InterruptWatch::InterruptWatch() : state_(std::make_unique<State>()) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  state_->signals = ::signalfd(-1, &interrupt, SFD_CLOEXEC);
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state_->signals < 0 || state_->stop < 0) {
    // Without a watch Ctrl-C keeps its default action.
    ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    return;
  }
  state_->thread = std::thread([state = state_.get()] { state->watch(); });
}

InterruptWatch::~InterruptWatch() {
  if (state_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->stop, &one, sizeof one);
    state_->thread.join();
  }
  for (const int fd : {state_->signals, state_->stop}) {
    if (fd >= 0) ::close(fd);
  }
}

void InterruptWatch::onInterrupt(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

namespace {
void ignoreInterrupt(int /*signal*/) {}
}  // namespace

InterruptShield::InterruptShield() {
  struct sigaction action {};
  action.sa_handler = ignoreInterrupt;  // a handler, not SIG_IGN: children get SIGINT's default back
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_);
}

InterruptShield::~InterruptShield() { ::sigaction(SIGINT, &previous_, nullptr); }

}  // namespace brelin::platform
