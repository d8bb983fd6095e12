/*
 * Makes the tree's folders if need be, then takes the file lock inside and wraps it in an object;
 * a failure at either step returns null with error set.
 */
#include "tree_lock.h"

namespace publisher {

std::unique_ptr<TreeLock> TreeLock::acquire(const fs::base_filesystem& filesystem, const fs::path& dist,
                                            const std::function<void()>& waiting, std::string& error) {
  if (!makeFolders(filesystem, dist, {}, error)) return nullptr;
  const fs::path file = dist / std::string(lockName);
  fs::FileLock::Options options;
  options.mode = 0666;  // less the creation mask: the tree's other publishers lock it too
  options.ours = false;
  if (waiting) options.waiting = [&waiting](const std::string&) { waiting(); };
  std::error_code ec;
  auto lock = fs::FileLock::acquire(filesystem, file, options, ec);
  if (!lock) {
    error = "cannot lock " + file.toUnixyPath() + ": " + fs::describe_refusal(ec);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TreeLock>(new TreeLock(std::move(*lock)));
}

}  // namespace publisher
