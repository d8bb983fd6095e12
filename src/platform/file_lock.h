// An exclusive lock on a file (flock), held while the object lives. The kernel releases it
// when the process ends, also when it is killed. The lock file is opened without following a
// link and must belong to the user running the program. Not inherited by child processes.
#pragma once

#include <functional>
#include <optional>
#include <system_error>

#include "fs/path.h"

namespace brelin::platform {

class FileLock {
 public:
  // Takes the lock on `file` (created when missing), waiting as long as another process
  // holds it; `waiting` is called once, before the wait, when the lock is taken. None on
  // failure, with the reason in `ec`.
  static std::optional<FileLock> acquire(const filesystem::path& file, const std::function<void()>& waiting,
                                         std::error_code& ec);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace brelin::platform
