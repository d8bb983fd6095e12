/*
 * Opens the lock file, checks what was opened, then locks it, first without blocking and then, if
 * it is held, by waiting.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"

namespace brelin::platform {

std::optional<FileLock> FileLock::acquire(const filesystem::path& file, const std::function<void()>& waiting,
                                          std::error_code& ec) {
  int fd = -1;
  do {
    fd = ::open(file.toUnixyPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  // From here the object owns the descriptor, so each early return closes it; errno is copied to
  // ec before that close can change it.
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  // Another user's file could be held by them forever.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  }
  // Trying without blocking first tells whether `waiting` has to be called at all.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ec.clear();
    return lock;
  }
  if (errno != EWOULDBLOCK) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  if (waiting) waiting();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ec.assign(errno, std::generic_category());
      return std::nullopt;
    }
  }
  ec.clear();
  return lock;
}

FileLock::~FileLock() {
  // Closing gives up the lock; a moved-from object holds -1 and skips it.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brelin::platform
