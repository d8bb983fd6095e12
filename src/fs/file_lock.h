// An exclusive lock on a file (flock), taken through the filesystem seam and held while the
// object lives. The kernel lets it go when the process ends, also when it is killed; the
// lock file is opened close-on-exec, so programs started meanwhile do not keep it. The lock
// file is opened as base_filesystem::open_lock_file opens it: never through a link, only a
// regular file, and by default only one of the effective user. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "fs/filesystem.h"

namespace brelin::filesystem {

class FileLock {
 public:
  struct Options {
    std::uint32_t mode = 0600;  // of a lock file made now
    bool ours = true;           // only a lock file of the effective user
    // How long a holder is waited for; none: for as long as it holds the lock.
    std::optional<std::chrono::milliseconds> wait;
    // Written into the lock file once it is held, for whoever then waits (a line, at most
    // holderBytes long).
    std::string holder;
    // Called once, before waiting, with what the holder wrote (control characters escaped;
    // empty when it wrote nothing).
    std::function<void(const std::string& holder)> waiting;
  };
  static constexpr std::size_t holderBytes = 128;

  // Takes the lock on `file`, made when missing. REQUIRES: `fs` outlives the lock. None on failure, with the reason in
  // `ec`: the lock file's refusal (open_lock_file), the lock's own error (ENOLCK where the filesystem has no locks), or
  // timed_out when the holder did not let go within the wait.
  static std::optional<FileLock> acquire(const base_filesystem& fs, const path& file, const Options& options,
                                         std::error_code& ec);

  FileLock(FileLock&& other) noexcept : fs_(other.fs_), handle_(other.handle_) { other.handle_ = {}; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(const base_filesystem& fs, file_handle handle) : fs_(&fs), handle_(handle) {}

  const base_filesystem* fs_;
  file_handle handle_;
};

}  // namespace brelin::filesystem
