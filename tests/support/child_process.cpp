/*
 * Starts programs with posix_spawn and turns their wait statuses into exit codes. A ChildProcess
 * sends its child's output to two files, and wait() and kill() share status_, which is set once
 * the child has been reaped or can no longer be waited for. runCommand blocks instead: it collects
 * the output through a pipe until the end and then reaps the command.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "process_environment.h"

namespace testsupport {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& environment,
                           const std::string& outputFolder)
    : outPath_(outputFolder + "/stdout.txt"), errPath_(outputFolder + "/stderr.txt") {
  // The local copies give posix_spawn writable argument and environment strings that last until
  // the call returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentWith(environment);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number, and on failure pid_ stays -1: started() is then false and
  // wait() gives -1 at once.
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::kill() {
  // A set status_ means the pid was given up and may since belong to another process, so it must
  // not be signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int waitStatus = 0;
  // A child that exited before the signal keeps its own exit code here; one that the signal ended
  // gives -1.
  status_ = ::waitpid(pid_, &waitStatus, 0) == pid_ ? statusOf(waitStatus) : -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int waitStatus = 0;
    // With WNOHANG the call returns 0 while the child runs, its pid once it is reaped, and -1 on
    // an error.
    const pid_t done = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_) {
      status_ = statusOf(waitStatus);
    } else if (done < 0) {
      status_ = -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // The deadline is tested after waitpid, so even a timeout of 0 polls once, which running()
      // relies on.
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::output() const { return slurp(outPath_); }
std::string ChildProcess::errors() const { return slurp(errPath_); }

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipeEnds[2];
  // O_CLOEXEC closes both original ends in the command; the copy that dup2 puts on descriptor 1
  // stays open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (error == 0) {
    char buffer[4096];
    ssize_t n = 0;
    // The end of the pipe is seen only when no write end is open, hence the close above. Reading
    // before waitpid keeps a command that prints more than the pipe holds from blocking for good.
    while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
      result.output.append(buffer, static_cast<std::size_t>(n));
    int waitStatus = 0;
    if (::waitpid(pid, &waitStatus, 0) == pid) result.status = statusOf(waitStatus);
  }
  ::close(pipeEnds[0]);
  return result;
}

}  // namespace testsupport
