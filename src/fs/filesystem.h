// All file access goes through base_filesystem. Primitives are virtual (the base answers
// operation_not_supported); composites are written once on top of them. Every operation
// reports through a std::error_code: cleared on success, errno in the generic category on
// failure. Nothing throws. Objects hold no state and may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/path.h"

namespace brelin::filesystem {

enum class file_type : std::uint8_t {
  none = 0,
  regular = 1,
  directory = 2,
  symlink = 3,
  block = 4,
  character = 5,
  fifo = 6,
  socket = 7,
  unknown = 9,
  not_found = 255,
};

inline constexpr std::uint16_t unknown_permissions = 0xFFFF;

struct file_status {
  file_type type = file_type::none;
  // 1 when the owner may execute, 0 when not, unknown_permissions when it could not be read.
  std::uint16_t permissions = unknown_permissions;
};

// What lstat tells about one entry, for the checks of ownership and mode, and what an
// inspection compares with its cache; links are not followed.
struct file_details {
  file_type type = file_type::none;
  std::uint32_t mode = 0;                            // permission bits (07777)
  std::uint32_t owner = 0;                           // user id
  std::uint64_t device = 0;                          // the filesystem holding the entry
  std::uint64_t links = 0;                           // hard links to it
  std::uint64_t size = 0;                            // in bytes
  std::chrono::system_clock::time_point modified{};  // last write, to the microsecond
  std::uint64_t mount_id = 0;  // the mount holding the entry (a bind mount is a mount of its own); 0: unknown
  bool mount_root = false;     // the entry is where a filesystem is mounted
  std::uint64_t inode = 0;     // on `device`
  // The last change of the entry's bytes or of what is recorded about it (mode, links,
  // times), to the microsecond; no call can set it back, so a file rewritten with its old
  // time restored still shows it.
  std::chrono::system_clock::time_point changed{};
};

// The modes of what an update creates: rw-rw-rw- for a file, rwxrwxrwx for an executable
// and a folder, less a file-creation mask, as the player's other programs make theirs; the
// owner always keeps read and write (and execute where it applies), or the next update
// could not replace them. They are set exactly, whatever the filesystem would give.
struct creation_modes {
  std::uint32_t file = 0644;
  std::uint32_t executable = 0755;
  std::uint32_t directory = 0755;
  bool operator==(const creation_modes&) const = default;
};
creation_modes modes_under_mask(std::uint32_t mask);
// Under the process's mask as it was when the program started.
std::uint32_t file_mode();
std::uint32_t executable_file_mode();
std::uint32_t directory_mode();
inline constexpr std::uint32_t private_directory_mode = 0700;

struct space_info {
  bool valid = false;
  std::uint64_t capacity = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;
};

// An open stdio stream. It does not close itself: pair every open_file with close_file.
struct file_handle {
  std::FILE* file = nullptr;
  explicit operator bool() const { return file != nullptr; }
};

// The bytes of a file mapped read-only, for as long as the object lives.
class file_view {
 public:
  virtual ~file_view() = default;
  virtual std::string_view bytes() const = 0;
  // The pages read so far leave the process's memory (the system keeps them cached; the
  // bytes stay readable, read again when touched): a long read of a large file holds no more
  // of it than it reads between two calls.
  virtual void forget() const {}
};

class base_directory {
 public:
  virtual ~base_directory() = default;
  // Gives the next name (never "." or ".."); false at the end or on error.
  virtual bool advance(std::error_code& ec, std::string& name) = 0;
  virtual bool finished() const = 0;
};

class base_filesystem {
 public:
  virtual ~base_filesystem() = default;

  // Primitives.
  virtual bool exists(const path& p, std::error_code& ec) const;
  virtual file_status status(const path& p, std::error_code& ec) const;
  virtual file_status symlink_status(const path& p, std::error_code& ec) const;
  virtual std::uint64_t file_size(const path& p, std::error_code& ec) const;
  virtual path read_symlink(const path& p, std::error_code& ec) const;
  virtual bool is_writable(const path& p, std::error_code& ec) const;
  virtual std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) const;
  virtual space_info space(const path& p, std::error_code& ec) const;
  virtual bool resize(const path& p, std::uint64_t size, std::error_code& ec) const;
  virtual path temp_directory_path(std::error_code& ec) const;
  virtual path getcwd(std::error_code& ec) const;
  virtual bool chdir(const path& p, std::error_code& ec) const;
  virtual path absolute_path(const path& p, std::error_code& ec) const;
  virtual bool mkdir(const path& p, std::error_code& ec) const;
  virtual bool rmdir(const path& p, std::error_code& ec) const;
  virtual bool rename(const path& from, const path& to, std::error_code& ec) const;
  virtual bool symlink(const path& link, const path& target, std::error_code& ec) const;
  // Copies through "<to>.tmp" (made with create_file), so `to` appears only complete, with
  // its execute bits set.
  virtual bool copy_file(const path& from, const path& to, bool executable, std::error_code& ec) const;
  // Gives a regular file the execute bits of executable_file_mode(), or takes all away.
  virtual bool set_executable(const path& p, bool executable, std::error_code& ec) const;
  virtual std::chrono::system_clock::time_point last_write_time(const path& p, std::error_code& ec) const;
  virtual file_handle open_file(const path& p, const char* mode, std::error_code& ec) const;
  virtual std::uint64_t file_size(file_handle& handle, std::error_code& ec) const;
  virtual bool close_file(file_handle& handle, std::error_code& ec) const;
  // Reads up to `count` bytes into `out` (shorter at end of file).
  virtual bool read_file(file_handle& handle, std::string& out, std::size_t count, std::error_code& ec) const;
  // Leaves `ec` untouched on success.
  virtual bool write_file(file_handle& handle, const char* data, std::size_t count, std::error_code& ec) const;
  bool write_file(file_handle& handle, const std::string& data, std::error_code& ec) const {
    return write_file(handle, data.data(), data.size(), ec);
  }
  virtual bool set_file_pointer(file_handle& handle, std::uint64_t offset, std::error_code& ec) const;
  // Writes all `count` bytes at `offset`, leaving the stream's position alone, so that several
  // threads may write different parts of one file at once. Not to be mixed with write_file on
  // the same handle. Leaves `ec` untouched on success.
  virtual bool write_at(file_handle& handle, std::uint64_t offset, const char* data, std::size_t count,
                        std::error_code& ec) const;
  // Allocates the blocks of the file's first `size` bytes ahead of writing them, its size
  // unchanged: large writes then cost the filesystem less. operation_not_supported where it
  // cannot.
  virtual bool reserve(file_handle& handle, std::uint64_t size, std::error_code& ec) const;
  // Reads up to `count` bytes at `offset` into `out` (fewer only at the end of the file).
  virtual std::size_t read_at(file_handle& handle, std::uint64_t offset, char* out, std::size_t count,
                              std::error_code& ec) const;
  virtual bool remove_impl(const path& p, std::error_code& ec) const;

  // Like symlink_status, with owner, mode, device, link count, size and last write; a
  // missing path gives not_found with the error cleared.
  virtual file_details symlink_details(const path& p, std::error_code& ec) const;
  // A new file of ours for writing: whatever is at `p` (a file or a link, never followed) is
  // removed first, then the file is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) with
  // file_mode(), or executable_file_mode(), exactly. The handle may also read (read_at).
  virtual file_handle create_file(const path& p, bool executable, std::error_code& ec) const;
  // A file that an earlier run of ours made, opened to read and write it further: never
  // through a link, and only a regular file owned by the effective user.
  virtual file_handle open_own_file(const path& p, std::error_code& ec) const;
  // A new folder with exactly `mode`; an existing entry at `p` is an error.
  virtual bool create_directory(const path& p, std::uint32_t mode, std::error_code& ec) const;
  // Sets exactly `mode` on a file or folder; a link is refused, never followed.
  virtual bool set_mode(const path& p, std::uint32_t mode, std::error_code& ec) const;
  // A second name `link` for the file at `existing`.
  virtual bool hard_link(const path& existing, const path& link, std::error_code& ec) const;
  // Swaps the entries at `a` and `b` in one step; operation_not_supported where the
  // filesystem cannot.
  virtual bool exchange(const path& a, const path& b, std::error_code& ec) const;
  // A regular file of at most `limit` bytes mapped read-only, opened without following a
  // link (file_too_large past the limit). The file must not shrink while the view lives.
  virtual std::unique_ptr<file_view> map_file(const path& p, std::uint64_t limit, std::error_code& ec) const;

  // What another program or another user may have put where the program reads, logs or
  // locks: none of these follows a final link or waits on a pipe or a device. Refusals:
  // ELOOP a link, EISDIR a folder, EINVAL anything else that is not a regular file, EPERM
  // a file of another user (describe_refusal words them).
  // A regular file opened to read; with `ours`, only one owned by the effective user.
  virtual file_handle open_regular_file(const path& p, bool ours, std::error_code& ec) const;
  // The program's log file, a regular file of ours opened to append: made (0666, less the
  // file-creation mask) when missing, emptied unless `append`.
  virtual file_handle open_log_file(const path& p, bool append, std::error_code& ec) const;
  // A lock file, made with `mode` when missing. With `ours`, only a file of the effective
  // user, opened to read and write; otherwise any regular file, read-only where it may not
  // be written.
  virtual file_handle open_lock_file(const path& p, std::uint32_t mode, bool ours, std::error_code& ec) const;
  // Takes the exclusive lock (flock) of an open file. Without `wait`, a lock held elsewhere
  // fails at once with resource_unavailable_try_again. Closing the file lets it go.
  virtual bool lock_file(file_handle& handle, bool wait, std::error_code& ec) const;
  // A whole new file that holds a secret: made where nothing stands (not even a link:
  // file_exists), with exactly `mode` from its first byte on, written and on the disk before
  // this returns. On failure nothing is left.
  virtual bool write_new_file(const path& p, std::uint32_t mode, std::string_view bytes, std::error_code& ec) const;

  // Durability. Until one of these returns true, a power cut may take back what was
  // written or changed: the bytes of a file, and the entries made, renamed or removed in a
  // folder (each folder on its own, in any order).
  // The bytes written through the handle (and the file's size) are on the disk.
  virtual bool sync_file(file_handle& handle, std::error_code& ec) const;
  // The bytes of the file at `p`, or the entries of the folder at `p`, are on the disk; a
  // link is refused, never followed.
  virtual bool sync(const path& p, std::error_code& ec) const;
  // Everything written to the filesystem that holds `p`, by anyone, is on the disk.
  virtual bool sync_filesystem(const path& p, std::error_code& ec) const;
  // Sends what was written to the files below the folder `p` on their way to the disk, so
  // that a sync later has less to wait for. Promises nothing: only the syncs above do.
  virtual bool write_back(const path& p, std::error_code& ec) const;

  // Composites.
  bool recursive_mkdir(const path& p, std::error_code& ec) const;
  // Copies a regular file (as open_regular_file opens it, of any owner) into a file made
  // with create_file; on failure nothing is left at `to`.
  bool copy_into_new_file(const path& from, const path& to, bool executable, std::error_code& ec) const;
  // Replaces the file at `p` by one holding `data`, so that a power cut leaves the old file
  // or the new one, never a part: written to `temporary` (in the same folder, made with
  // create_file), synced, renamed over `p`, and the folder synced. On failure the old file
  // stays and the temporary goes; a failed sync of the folder is reported although the new
  // file is in place.
  bool replace_file(const path& p, const path& temporary, std::string_view data, std::error_code& ec) const;
  // A missing path counts as removed.
  bool remove(const path& p, std::error_code& ec) const;
  // Removes everything it can (links are removed, never followed) and reports the first error.
  bool recursive_remove(const path& p, std::error_code& ec) const;
  // Whether a file could be created at p: tests the nearest existing ancestor.
  bool recursive_is_writable(const path& p, std::error_code& ec) const;
  path absolute_path(const path& p, const path& base, std::error_code& ec) const;
  path canonical(const path& p, std::error_code& ec) const;
  path weakly_canonical(const path& p, std::error_code& ec) const;
  bool is_in_subtree(const path& root, const path& candidate, std::error_code& ec) const;
  path relative(const path& p, const path& base, std::error_code& ec) const;
  // The whole content of a regular file (as open_regular_file) of at most `limit` bytes; a
  // longer one is refused with file_too_large. Empty with `ec` set on failure.
  std::string read_regular_file(const path& p, std::size_t limit, bool ours, std::error_code& ec) const;
  // As recursive_remove, without leaving the mount `p` is on: a mount point below it stays,
  // with what is mounted there, and makes the result false (not_supported).
  bool recursive_remove_within_mount(const path& p, std::error_code& ec) const;

 private:
  bool recursive_mkdir_step(const path& q, std::error_code& ec) const;
  // Removes each entry of the folder `p` with `removeChild`, then the folder; reports the
  // first error, going on past it.
  bool remove_folder(const path& p, const std::function<bool(const path&, std::error_code&)>& removeChild,
                     std::error_code& ec) const;
};

// Why a file was refused, for a log line: "it is a link", "it is a folder", "it is not a
// regular file", "it belongs to another user", "it is larger than allowed", else the
// error's own message.
std::string describe_refusal(const std::error_code& ec);

}  // namespace brelin::filesystem
