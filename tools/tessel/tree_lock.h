// The exclusive lock on a distribution tree: held by every command that changes the tree,
// so that two publishers never lose each other's edits or remove what the other writes.
// The file lock (fs/file_lock.h) on DIST/.tessel-lock, released when the object goes away or
// the process ends, however it ends. The publishers of one tree may be several users, so the
// lock file may be any of theirs; it is never followed through a link.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dist_tree.h"
#include "fs/file_lock.h"

namespace publisher {

class TreeLock {
 public:
  // Waits for the lock; `waiting` is called once before waiting when another process
  // holds it. Empty with `error` set when the lock file cannot be made or locked.
  // REQUIRES: `filesystem` outlives the lock.
  static std::unique_ptr<TreeLock> acquire(const fs::base_filesystem& filesystem, const fs::path& dist,
                                           const std::function<void()>& waiting, std::string& error);

 private:
  explicit TreeLock(fs::FileLock lock) : lock_(std::move(lock)) {}

  fs::FileLock lock_;
};

}  // namespace publisher
