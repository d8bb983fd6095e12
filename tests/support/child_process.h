// A program run by a test in a process of its own: environment changes on top of the
// test's own, standard output and error kept in files that can be read while it runs, a
// bounded wait, and a kill when the object goes away with the child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Runs argv[0] (a path) with `environment` applied: a value sets a variable, nullopt
  // removes it. The output files go into `outputFolder`.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& environment, const std::string& outputFolder);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once the child has ended within `timeout`; -1 when it was killed by a
  // signal; nullopt when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // Sends SIGKILL and reaps the child (a child that already ended is only reaped).
  void kill();
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

struct CommandResult {
  int status = -1;  // exit status; -1 when the command could not run or was killed
  std::string output;
};

// Runs a command (searched in PATH) to its end and returns its exit status and standard
// output; standard error is discarded.
CommandResult runCommand(const std::vector<std::string>& argv);

}  // namespace testsupport
