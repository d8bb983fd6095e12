/*
 * Ties one path to questions about it, changes on disk, an output stream and two ways to start it
 * as a program. The file operations reduce their error codes to a bool or a fallback value, so
 * callers learn that something failed but not why. launch() can wait for its child and report the
 * exit status; launchDetached() gives the child a session and an adjusted environment and leaves
 * it alone.
 */
#include "platform/file.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/system_error.h"
#include "log/log_stream.h"
#include "report/streams.h"

// POSIX has the program declare this variable itself.
extern char** environ;

using brelin::filesystem::file_type;

bool File::exist() const {
  std::error_code ec;
  return fs_.exists(path_, ec) && !ec;
}

bool File::isFile() const {
  std::error_code ec;
  return fs_.symlink_status(path_, ec).type == file_type::regular && !ec;
}

bool File::isDirectory() const {
  std::error_code ec;
  return fs_.symlink_status(path_, ec).type == file_type::directory && !ec;
}

// A directory that already exists counts as success, so the call can be repeated.
bool File::mkDir() const {
  if (isDirectory()) return true;
  std::error_code ec;
  return fs_.mkdir(path_, ec);
}

bool File::mkDirs() const {
  if (isDirectory()) return true;
  std::error_code ec;
  return fs_.recursive_mkdir(path_, ec);
}

bool File::remove() const {
  std::error_code ec;
  return fs_.recursive_remove(path_, ec);
}

// Falls back to the path as given when it cannot be resolved, so the result is not guaranteed to
// be absolute.
brelin::filesystem::path File::getAbsolutePath() const {
  std::error_code ec;
  auto absolute = fs_.absolute_path(path_, ec);
  return ec ? path_ : absolute;
}

bool File::copy(const brelin::filesystem::path& target) const {
  std::error_code ec;
  return fs_.copy_into_new_file(path_, target, false, ec);
}

bool File::move(const brelin::filesystem::path& target) const {
  std::error_code ec;
  if (fs_.rename(path_, target, ec)) return true;
  // A rename cannot cross file systems. This cause alone is logged; nothing is copied in its
  // place, and the result is false as for any other error.
  if (ec.value() == EXDEV) {
    sentry::logBreadCrumb(sentry::details::Severity::Error, __FILE__, __LINE__, sentry::details::Category::Update,
                          "default")
        << logging::log(logging::Severity::Error, __FILE__, __LINE__) << "Cannot move " << path_
        << " because it is on a different device than " << target;
  }
  return false;
}

bool File::openFile(std::ios::openmode mode) {
  if (isDirectory()) return false;
  stream_.open(path_.toUnixyPath(), mode);
  return true;
}

void File::write(const char* data, std::size_t size) {
  if (!isDirectory()) stream_.write(data, static_cast<std::streamsize>(size));
}

void File::flush() {
  if (!isDirectory()) stream_.flush();
}

void File::close() { stream_.close(); }

// `started` tells whether the spawn worked. exitStatus is set only after waiting for a child that
// exited by itself; one killed by a signal leaves it at its default, as does a call without
// `wait`.
File::Launched File::launch(const std::list<std::string>& arguments, const std::string& workingDirectory,
                            bool wait) const {
  const std::string program = path_.toUnixyPath();
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once `storage` is complete: adding a string later could move the
  // others and leave argv dangling. The list starts with the program's own path and must end with
  // a null pointer.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingDirectory.empty()) {
    logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Launch directory " << workingDirectory;
    // Changes the directory in the child only; this process keeps its own.
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Launch file: " << program;

  Launched result;
  pid_t child = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(error) below.
  const int error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    logging::log(logging::Severity::Error, __FILE__, __LINE__)
        << "Cannot start " << path_ << ": " << std::strerror(error);
    return result;
  }
  result.started = true;
  if (!wait) return result;
  int status = 0;
  // A signal can interrupt waitpid before the child ends. Without another try, `status` would
  // still be 0, which reads as a normal exit with status 0.
  brelin::filesystem::retry_interrupted([&] { return ::waitpid(child, &status, 0); });
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

bool File::launchApplication(std::list<std::string> arguments, const std::string& workingDirectory, bool wait) {
  launch(arguments, workingDirectory, wait);
  return true;
}

// `environment` holds NAME=value entries that are added to the inherited ones or take their place.
// True means only that the process was started; nobody waits for it, and its exit status is not
// seen.
bool File::launchDetached(const std::list<std::string>& arguments, const std::vector<std::string>& environment) const {
  const std::string program = path_.toUnixyPath();
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared whole, up to the first "=". With LANG=C inherited and LANG=de given, the
    // inherited entry is left out, so the child does not get the name twice; LANGUAGE=en is kept.
    for (const std::string& extra : environment) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  // As with argv, the pointers may be taken only after the last string has been added to `env`.
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // In a session of its own the child has no controlling terminal and belongs to another process
  // group, so signals sent to this process's group, such as Ctrl-C in a terminal, do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Launch file: " << program;
  pid_t child = 0;
  const int error = ::posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    logging::log(logging::Severity::Error, __FILE__, __LINE__)
        << "Cannot start " << path_ << ": " << std::strerror(error);
    return false;
  }
  return true;
}
