/*
 * Takes and drops the tree's exclusive flock. acquire makes the folder, opens the lock file and
 * hands the handle to a TreeLock before any locking, so that each failure after that point closes
 * the file through the destructor. It first tries without blocking, to be able to report the wait,
 * and blocks only on the second try.
 */
#include <sys/file.h>

#include <cerrno>

#include "tree_lock.h"

namespace publisher {
namespace {

// A signal that interrupts flock starts the call again; any other failure ends it, with its errno
// in `error`.
bool lockFile(fs::file_handle& handle, int operation, int& error) {
  for (;;) {
    if (::flock(::fileno(handle.file), operation) == 0) return true;
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

}  // namespace

std::unique_ptr<TreeLock> TreeLock::acquire(const fs::base_filesystem& filesystem, const fs::path& dist,
                                            const std::function<void()>& waiting, std::string& error) {
  if (!makeFolders(filesystem, dist, {}, error)) return nullptr;
  const fs::path file = dist / std::string(lockName);
  std::error_code ec;
  // Made exclusively the first time; afterwards only a plain file of that name is opened,
  // for reading, so a link planted there leads nowhere.
  fs::file_handle handle = filesystem.open_file(file, "wbx", ec);
  if (ec && ec == std::errc::file_exists) {
    const fs::file_status st = filesystem.symlink_status(file, ec);
    if (!ec && st.type != fs::file_type::regular) {
      error = file.toUnixyPath() + " is not a plain file";
      return nullptr;
    }
    if (!ec) handle = filesystem.open_file(file, "rb", ec);
  }
  if (ec) {
    error = "cannot open the lock file " + file.toUnixyPath() + ": " + ec.message();
    return nullptr;
  }
  std::unique_ptr<TreeLock> lock(new TreeLock(filesystem, handle));
  int failure = 0;
  if (!lockFile(lock->handle_, LOCK_EX | LOCK_NB, failure)) {
    // Only this value means that another holder has the lock; other failures go straight to the
    // message, as does a failed second try, which has replaced `failure`.
    if (failure == EWOULDBLOCK) {
      if (waiting) waiting();
      if (lockFile(lock->handle_, LOCK_EX, failure)) return lock;
    }
    error = "cannot lock " + file.toUnixyPath() + ": " + std::generic_category().message(failure);
    return nullptr;
  }
  return lock;
}

TreeLock::~TreeLock() {
  std::error_code ignored;
  filesystem_.close_file(handle_, ignored);  // closing releases the lock
}

}  // namespace publisher
