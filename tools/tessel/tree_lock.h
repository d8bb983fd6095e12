// The exclusive lock on a distribution tree: held by every command that changes the tree,
// so that two publishers never lose each other's edits or remove what the other writes.
// An advisory lock (flock) on DIST/.tessel-lock, released when the object goes away or the
// process ends, however it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dist_tree.h"

namespace publisher {

class TreeLock {
 public:
  // Waits for the lock; `waiting` is called once before waiting when another process
  // holds it. Empty with `error` set when the lock file cannot be made or locked.
  static std::unique_ptr<TreeLock> acquire(const fs::base_filesystem& filesystem, const fs::path& dist,
                                           const std::function<void()>& waiting, std::string& error);
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  TreeLock(const fs::base_filesystem& filesystem, fs::file_handle handle) : filesystem_(filesystem), handle_(handle) {}

  const fs::base_filesystem& filesystem_;
  fs::file_handle handle_;
};

}  // namespace publisher
