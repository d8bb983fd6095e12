// The filesystem on POSIX: every primitive of base_filesystem as the system call of the
// same purpose. Paths reach the system as their Unix-like text, so the empty path is ".".
#pragma once

#include "fs/filesystem.h"

namespace brelin::filesystem {

// Turns the primitives of base_filesystem into POSIX calls and adds no data members of its own: an
// open file lives in the file_handle given to the caller. The guarded openers get a descriptor,
// check it with fstat and only then wrap it as a stdio stream, so a refusal closes the descriptor
// and returns an empty handle. The using-declarations are needed because an override hides the
// base overloads of the same name.
class posix_filesystem : public base_filesystem {
 public:
  bool exists(const path& p, std::error_code& ec) const override;
  file_status status(const path& p, std::error_code& ec) const override;
  file_status symlink_status(const path& p, std::error_code& ec) const override;
  std::uint64_t file_size(const path& p, std::error_code& ec) const override;
  path read_symlink(const path& p, std::error_code& ec) const override;
  bool is_writable(const path& p, std::error_code& ec) const override;
  std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) const override;
  space_info space(const path& p, std::error_code& ec) const override;
  bool resize(const path& p, std::uint64_t size, std::error_code& ec) const override;
  path temp_directory_path(std::error_code& ec) const override;
  path getcwd(std::error_code& ec) const override;
  bool chdir(const path& p, std::error_code& ec) const override;
  path absolute_path(const path& p, std::error_code& ec) const override;
  bool mkdir(const path& p, std::error_code& ec) const override;
  bool rmdir(const path& p, std::error_code& ec) const override;
  bool rename(const path& from, const path& to, std::error_code& ec) const override;
  bool symlink(const path& link, const path& target, std::error_code& ec) const override;
  bool set_executable(const path& p, bool executable, std::error_code& ec) const override;
  std::chrono::system_clock::time_point last_write_time(const path& p, std::error_code& ec) const override;
  file_handle open_file(const path& p, const char* mode, std::error_code& ec) const override;
  std::uint64_t file_size(file_handle& handle, std::error_code& ec) const override;
  bool close_file(file_handle& handle, std::error_code& ec) const override;
  bool read_file(file_handle& handle, std::string& out, std::size_t count, std::error_code& ec) const override;
  bool write_file(file_handle& handle, const char* data, std::size_t count, std::error_code& ec) const override;
  bool set_file_pointer(file_handle& handle, std::uint64_t offset, std::error_code& ec) const override;
  bool write_at(file_handle& handle, std::uint64_t offset, const char* data, std::size_t count,
                std::error_code& ec) const override;
  bool reserve(file_handle& handle, std::uint64_t size, std::error_code& ec) const override;
  std::size_t read_at(file_handle& handle, std::uint64_t offset, char* out, std::size_t count,
                      std::error_code& ec) const override;
  bool remove_impl(const path& p, std::error_code& ec) const override;
  file_details symlink_details(const path& p, std::error_code& ec) const override;
  file_handle create_file(const path& p, bool executable, std::error_code& ec) const override;
  // Opens for update without O_CREAT, so a missing file fails with ENOENT; one whose owner is not
  // the effective user fails with EPERM.
  file_handle open_own_file(const path& p, std::error_code& ec) const override;
  bool create_directory(const path& p, std::uint32_t mode, std::error_code& ec) const override;
  bool set_mode(const path& p, std::uint32_t mode, std::error_code& ec) const override;
  bool hard_link(const path& existing, const path& link, std::error_code& ec) const override;
  bool exchange(const path& a, const path& b, std::error_code& ec) const override;
  std::unique_ptr<file_view> map_file(const path& p, std::uint64_t limit, std::error_code& ec) const override;
  // A directory can be opened read-only, so it is the later fstat check that refuses it with
  // EISDIR; a pipe gives EINVAL. `ours` adds the owner check.
  file_handle open_regular_file(const path& p, bool ours, std::error_code& ec) const override;
  // Without `append` the old content goes through ftruncate after the checks, not O_TRUNC, so
  // another user's file is refused intact.
  file_handle open_log_file(const path& p, bool append, std::error_code& ec) const override;
  // Falls back to a read-only stream on EACCES or EROFS, but only when `ours` is false. The second
  // open cannot create, so a missing file then reports ENOENT.
  file_handle open_lock_file(const path& p, std::uint32_t mode, bool ours, std::error_code& ec) const override;
  // Takes an exclusive flock, held until the stream is closed. With `wait` false, a lock held
  // elsewhere fails with EAGAIN.
  bool lock_file(file_handle& handle, bool wait, std::error_code& ec) const override;
  // O_EXCL makes an existing name fail untouched. Short writes resume: if 4 of 10 bytes are taken,
  // the next call sends 6 from offset 4. A failure after creation, fsync and close included,
  // unlinks the file.
  bool write_new_file(const path& p, std::uint32_t mode, std::string_view bytes, std::error_code& ec) const override;
  bool sync_file(file_handle& handle, std::error_code& ec) const override;
  bool sync(const path& p, std::error_code& ec) const override;
  bool sync_filesystem(const path& p, std::error_code& ec) const override;
  bool write_back(const path& p, std::error_code& ec) const override;

  using base_filesystem::absolute_path;
  using base_filesystem::file_size;
  using base_filesystem::write_file;
};

}  // namespace brelin::filesystem
