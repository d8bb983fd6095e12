/*
 * Gives tests a folder of their own that goes away with its object, whole-file reading and
 * writing, and two ways to run something in a forked child without root's rights. Both runners
 * return the child's exit status, or -1 when no child was made or it did not exit normally.
 */
#include "temp_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blockvale-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = brelin::filesystem::path::fromUnixyPath(buffer.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take write bits away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_.toUnixyPath(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are left out, or a folder outside the tree would get
    // its mode changed. The rights are added before the iterator goes into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_.toUnixyPath(), ec);
}

void writeFile(const brelin::filesystem::path& p, const std::string& content) {
  std::ofstream out(p.toUnixyPath(), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const brelin::filesystem::path& p) {
  std::ifstream in(p.toUnixyPath(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int runUnprivileged(int (*body)(const std::string& arg), const std::string& arg) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. A failed
    // drop exits with 125, so body does not run as root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    _exit(body(arg));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testsupport

namespace testsupport {

int runProgramUnprivileged(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> raw;
  for (std::string& a : copy) raw.push_back(a.data());
  raw.push_back(nullptr);
  // Opened before the user changes: the build folder may lie where "nobody" cannot enter
  // (a checkout under /root), and the program file itself is executable by anyone.
  const int program = ::open(raw[0], O_RDONLY | O_CLOEXEC);
  if (program < 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(program);
    return -1;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Supplementary groups are dropped as well, while the process is still root; 126 below means
    // that the exec failed.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    ::fexecve(program, raw.data(), environ);
    _exit(126);
  }
  ::close(program);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testsupport
