#include "fs/file_lock.h"

#include <algorithm>
#include <thread>

#include "util/escape.h"

namespace brelin::filesystem {
namespace {

// How often a bounded wait asks again: a holder that lets go is seen within this time.
constexpr auto pollInterval = std::chrono::milliseconds(100);

std::string holderOf(const base_filesystem& fs, file_handle& handle) {
  std::string line(FileLock::holderBytes, '\0');
  std::error_code ec;
  line.resize(fs.read_at(handle, 0, line.data(), line.size(), ec));
  line.resize(std::min(line.find('\n'), line.size()));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return util::escapeControl(line);
}

// Over what an earlier holder wrote, padded so that nothing of a longer line stays.
void writeHolder(const base_filesystem& fs, file_handle& handle, const std::string& holder) {
  std::string line = holder.substr(0, FileLock::holderBytes - 1);
  line.resize(FileLock::holderBytes - 1, ' ');
  line += '\n';
  std::error_code ignored;  // a lock file that may not be written still locks
  fs.write_at(handle, 0, line.data(), line.size(), ignored);
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const base_filesystem& fs, const path& file, const Options& options,
                                          std::error_code& ec) {
  file_handle handle = fs.open_lock_file(file, options.mode, options.ours, ec);
  if (ec) return std::nullopt;
  FileLock lock(fs, handle);
  if (!fs.lock_file(lock.handle_, false, ec)) {
    if (ec != std::errc::resource_unavailable_try_again) return std::nullopt;
    if (options.waiting) options.waiting(holderOf(fs, lock.handle_));
    if (!options.wait) {
      if (!fs.lock_file(lock.handle_, true, ec)) return std::nullopt;
    } else {
      const auto deadline = std::chrono::steady_clock::now() + *options.wait;
      while (!fs.lock_file(lock.handle_, false, ec)) {
        if (ec != std::errc::resource_unavailable_try_again) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          ec = std::make_error_code(std::errc::timed_out);
          return std::nullopt;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pollInterval, deadline - now));
      }
    }
  }
  if (!options.holder.empty()) writeHolder(fs, lock.handle_, options.holder);
  ec.clear();
  return lock;
}

FileLock::~FileLock() {
  std::error_code ignored;
  if (handle_) fs_->close_file(handle_, ignored);  // closing lets the lock go
}

}  // namespace brelin::filesystem
