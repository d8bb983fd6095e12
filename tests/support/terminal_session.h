// A program run on a terminal of its own (a pseudo-terminal), as a player starts it from a
// shell: what it draws there, read back as the screen shows it, and keys typed at it
// (Ctrl-C, "\x03", reaches it and the processes it started as SIGINT, as on a real one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TerminalSession {
 public:
  // Runs argv[0] (a path) with `environment` applied (nullopt removes a variable).
  TerminalSession(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& environment);
  // Kills what still runs of the session.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool started() const { return pid_ > 0; }
  void type(const std::string& keys);
  // The exit status once the program has ended within `timeout` (-1 for a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Every byte written to the terminal so far.
  std::string output() const;
  // The lines of the screen: carriage returns and erased lines (ESC [ K) applied.
  std::vector<std::string> screen() const;

 private:
  void read();

  pid_t pid_ = -1;
  int terminal_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string output_;
  bool stopping_ = false;
  std::thread reader_;
};

// The screen lines that `bytes` written to a terminal leave.
std::vector<std::string> screenOf(const std::string& bytes);

}  // namespace testsupport
