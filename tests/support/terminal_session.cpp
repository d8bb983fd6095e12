/*
 * Runs a program on a pseudo-terminal and collects what it writes. The constructor forks, and the
 * parent starts a thread that appends the terminal's bytes to output_ under mutex_; screen()
 * replays a copy of them taken under the same lock. The child is reaped either by wait() or by the
 * destructor, which stops the thread before it closes the descriptor that the thread polls.
 */
#include "terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "process_environment.h"

namespace testsupport {

TerminalSession::TerminalSession(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& environment) {
  // Every array execve needs is built before the fork: in the child, a lock of the allocator may
  // be held by a thread that no longer exists there.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentWith(environment);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  // Only exec after the fork: the test is threaded.
  const pid_t pid = ::forkpty(&terminal_, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // pid_ stays -1 here, so started() is false, wait() gives nullopt and no reader runs.
  if (pid < 0) return;
  pid_ = pid;
  reader_ = std::thread([this] { read(); });
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);  // the session's process group: the program and its children
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
  {
    // The reader looks at this flag only after a poll that found nothing, so the join may take
    // about 100 ms.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (terminal_ >= 0) ::close(terminal_);
}

void TerminalSession::read() {
  char buffer[4096];
  for (;;) {
    pollfd fd{terminal_, POLLIN, 0};
    // An interrupted poll leaves revents at 0 and counts as a quiet round.
    if (::poll(&fd, 1, 100) < 0 && errno != EINTR) return;
    if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
    if (n <= 0) return;  // EIO once every writer has closed the terminal
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

void TerminalSession::type(const std::string& keys) {
  if (terminal_ >= 0) [[maybe_unused]]
    const ssize_t written = ::write(terminal_, keys.data(), keys.size());
}

std::optional<int> TerminalSession::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int waitStatus = 0;
    const pid_t r = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (r == pid_) {
      // What it wrote last is read before the status is given.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mutex_);
      status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TerminalSession::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::vector<std::string> TerminalSession::screen() const { return screenOf(output()); }

std::vector<std::string> screenOf(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && (bytes[end] < '@' || bytes[end] > '~')) ++end;
      // Erasing cuts the line at the cursor: "abc", a carriage return, "x" and ESC [ K leave "x";
      // without the erase it would be "xbc".
      if (end < bytes.size() && bytes[end] == 'K') line.resize(std::min(line.size(), column));
      i = end;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  // A final newline opens an empty line that is not reported.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace testsupport
