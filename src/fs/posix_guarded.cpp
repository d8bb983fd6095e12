// The POSIX side of what base_filesystem opens with care: never through a final link
// (O_NOFOLLOW), never waiting on a pipe or a device (O_NONBLOCK), and checked on the open
// descriptor, so that what is checked is what is used.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "fs/posix_filesystem.h"
#include "fs/system_error.h"

namespace brelin::filesystem {
namespace {

// The refusal of what `fd` is, or 0 when it may be used.
int refusalOf(int fd, bool ours) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (ours && st.st_uid != ::geteuid()) return EPERM;
  return 0;
}

int openWithoutFollowing(const std::string& text, int flags, mode_t mode = 0) {
  const int fd =
      retry_interrupted([&] { return ::open(text.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode); });
  // A socket cannot be opened at all: it is not a regular file either.
  if (fd < 0 && errno == ENXIO) errno = EINVAL;
  return fd;
}

// The descriptor as a stream, once it has passed the checks; closed on any failure.
file_handle checkedStream(int fd, bool ours, const char* mode, std::error_code& ec) {
  if (fd < 0) {
    assign_last_error(ec);
    return {};
  }
  if (const int refusal = refusalOf(fd, ours); refusal != 0) {
    ::close(fd);
    assign_errno(ec, refusal);
    return {};
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    assign_last_error(ec);
    ::close(fd);
    return {};
  }
  ec.clear();
  return file_handle{f};
}

}  // namespace

file_handle posix_filesystem::open_own_file(const path& p, std::error_code& ec) const {
  return checkedStream(openWithoutFollowing(p.toUnixyPath(), O_RDWR), true, "r+b", ec);
}

file_handle posix_filesystem::open_regular_file(const path& p, bool ours, std::error_code& ec) const {
  return checkedStream(openWithoutFollowing(p.toUnixyPath(), O_RDONLY), ours, "rb", ec);
}

file_handle posix_filesystem::open_log_file(const path& p, bool append, std::error_code& ec) const {
  const int fd = openWithoutFollowing(p.toUnixyPath(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  file_handle handle = checkedStream(fd, true, "ab", ec);
  // Emptied only once it is known to be the program's own file.
  if (handle && !append && ::ftruncate(::fileno(handle.file), 0) != 0) {
    assign_last_error(ec);
    std::fclose(handle.file);
    return {};
  }
  return handle;
}

file_handle posix_filesystem::open_lock_file(const path& p, std::uint32_t mode, bool ours, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  int fd = openWithoutFollowing(text, O_RDWR | O_CREAT, static_cast<mode_t>(mode));
  if (fd >= 0 || ours || (errno != EACCES && errno != EROFS)) return checkedStream(fd, ours, "r+b", ec);
  // A lock shared with other users may be theirs to write: reading is enough to lock it.
  return checkedStream(openWithoutFollowing(text, O_RDONLY), ours, "rb", ec);
}

bool posix_filesystem::lock_file(file_handle& handle, bool wait, std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const int fd = ::fileno(handle.file);
  if (retry_interrupted([&] { return ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) != 0) {
    assign_errno(ec, errno == EWOULDBLOCK ? EAGAIN : errno);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::write_new_file(const path& p, std::uint32_t mode, std::string_view bytes,
                                      std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  const int fd = retry_interrupted([&] {
    return ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  });
  if (fd < 0) {
    assign_last_error(ec);
    return false;
  }
  // The creation mask can only take bits away; fchmod gives exactly `mode` either way.
  int failed = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  std::size_t done = 0;
  while (failed == 0 && done < bytes.size()) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n <= 0) failed = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    ::unlink(text.c_str());
    assign_errno(ec, failed);
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace brelin::filesystem
