/*
 * Creates and reads key files directly through POSIX calls, because the mode, the exclusive
 * creation and the flush must be under control from the moment the file is opened. Both functions
 * take one descriptor, do all checks and transfers on it and close it on every path after a
 * successful open. Failures come back as a text made of the path and the system's reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secret_file.h"
#include "signing/keys.h"

namespace publisher {
namespace {

std::string reason(const std::string& file, int error) { return file + ": " + std::strerror(error); }

}  // namespace

bool writeNewSecretFile(const std::string& file, std::string_view bytes, std::string& error) {
  // O_CREAT with O_EXCL makes the check and the creation one step, so no other process can put a
  // file there in between.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? file + " exists already; a key is never overwritten" : reason(file, errno);
    return false;
  }
  // The creation mask can only take bits away; fchmod gives exactly 0600 either way.
  int failed = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from done. An interrupted call is
  // repeated, and a result of 0 becomes EIO, as it would otherwise loop forever.
  while (failed == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  // close can report a late write error; an earlier failure keeps its own reason.
  if (::close(fd) != 0 && failed == 0) failed = errno;
  const bool ok = failed == 0;
  if (!ok) {
    error = reason(file, failed);
    ::unlink(file.c_str());
  }
  return ok;
}

std::optional<std::string> readSecretFile(const std::string& file, std::size_t limit, std::string& error,
                                          std::string& warning) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = reason(file, errno);
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) != 0) {
    error = reason(file, errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = file + " is not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
    error = file + " is larger than a key file can be";
  } else {
    if ((info.st_mode & 077) != 0) warning = file + " can be read by other users; make it mode 0600";
    // One byte more than allowed reveals a file that grew after fstat: with a limit of 100 the
    // buffer has 101 bytes, and filling it means too large.
    text.emplace(limit + 1, '\0');
    std::size_t done = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = reason(file, errno);
        // Wiped before the memory is released, since part of the key may have been read already.
        signing::wipe(*text);
        text.reset();
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
      if (done == text->size()) {
        error = file + " is larger than a key file can be";
        signing::wipe(*text);
        text.reset();
        break;
      }
    }
    if (text) text->resize(done);
  }
  ::close(fd);
  return text;
}

}  // namespace publisher
