#include "platform/program_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

using brelin::filesystem::file_type;
using brelin::filesystem::path;

namespace brelin::platform {
namespace {

// An ELF header's identification and machine: what must match for a program to run here.
constexpr std::size_t headerBytes = 20;

std::optional<std::string> headerOf(const filesystem::base_filesystem& fs, const path& p) {
  std::error_code ec;
  auto handle = fs.open_file(p, "rb", ec);
  if (ec) return std::nullopt;
  std::string header;
  fs.read_file(handle, header, headerBytes, ec);
  std::error_code ignored;
  fs.close_file(handle, ignored);
  if (ec || header.size() < headerBytes) return std::nullopt;
  return header;
}

// The identification bytes that tell the file's kind (magic, word size, byte order) and the
// machine; the rest of the header differs between programs that run alike (the ABI byte, say).
bool sameKind(const std::string& a, const std::string& b) {
  return a.compare(0, 6, b, 0, 6) == 0 && a.compare(18, 2, b, 18, 2) == 0;
}

}  // namespace

std::optional<std::string> programProblem(const filesystem::base_filesystem& fs, const path& p) {
  std::error_code ec;
  const filesystem::file_details d = fs.symlink_details(p, ec);
  if (ec) return "it cannot be looked at: " + ec.message();
  if (d.type == file_type::not_found) return std::string("it is missing");
  if (d.type != file_type::regular) return std::string("it is not a file");
  if (d.size == 0) return std::string("it is empty");
  if ((d.mode & 0111) == 0) return std::string("it is not executable");
  static const std::optional<std::string> own = headerOf(fs, path::fromUnixyPath("/proc/self/exe"));
  const std::optional<std::string> header = headerOf(fs, p);
  if (own && (!header ||
              header->compare(0, 4,
                              "\x7f"
                              "ELF") != 0 ||
              !sameKind(*header, *own))) {
    return std::string("it is not a program for this machine");
  }
  return std::nullopt;
}

std::optional<std::string> programBuild(const path& p) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = p.toUnixyPath();
  std::string option = "--version";
  char* argv[] = {program.data(), option.data(), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string output;
  if (error == 0) {
    // Its first line, for at most a few seconds: a program that does not answer is not ours.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::array<char, 256> buffer{};
    while (output.find('\n') == std::string::npos && output.size() < 4096) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{ends[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(ends[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::kill(child, SIGKILL);  // it has said what it had to
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
  }
  ::close(ends[0]);
  const std::string line = output.substr(0, output.find('\n'));
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || space + 1 >= line.size()) return std::nullopt;
  return line.substr(space + 1);
}

}  // namespace brelin::platform
