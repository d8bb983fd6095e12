// What base_filesystem opens and removes with care, above its primitives: bounded reading of
// a regular file, and removal that stays on one mount.
#include <algorithm>
#include <system_error>

#include "fs/filesystem.h"

namespace brelin::filesystem {
namespace {

// Gives the error that the bodies below return beside an empty handle or false; with this
// open_regular_file, read_regular_file ends at its first check of ec.
void notSupported(std::error_code& ec) { ec = std::make_error_code(std::errc::operation_not_supported); }

}  // namespace

file_handle base_filesystem::open_regular_file(const path&, bool, std::error_code& ec) const {
  return notSupported(ec), file_handle{};
}
file_handle base_filesystem::open_log_file(const path&, bool, std::error_code& ec) const {
  return notSupported(ec), file_handle{};
}
file_handle base_filesystem::open_lock_file(const path&, std::uint32_t, bool, std::error_code& ec) const {
  return notSupported(ec), file_handle{};
}
bool base_filesystem::lock_file(file_handle&, bool, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::write_new_file(const path&, std::uint32_t, std::string_view, std::error_code& ec) const {
  return notSupported(ec), false;
}

// Opens, measures, reads and closes in one call; on failure the text read so far is dropped. With
// limit and size both 100, the first read asks for 101 bytes: getting 100 means the file fits,
// getting 101 means it is too large.
std::string base_filesystem::read_regular_file(const path& p, std::size_t limit, bool ours, std::error_code& ec) const {
  file_handle handle = open_regular_file(p, ours, ec);
  if (ec) return {};
  // Room for the size the file has now; reading on past it (a file that grows meanwhile)
  // stops one byte past the limit, which tells a file too large from one that fits exactly.
  const std::uint64_t size = file_size(handle, ec);
  std::string text;
  bool read = !ec;
  if (read && size > limit) ec = std::make_error_code(std::errc::file_too_large);
  if (read && !ec) read = read_file(handle, text, static_cast<std::size_t>(size) + 1, ec);
  std::string more;
  while (read && !ec && text.size() > size && text.size() <= limit) {
    // Runs only when the file outgrew its measured size. With limit 100, size 10 and 11 bytes
    // read, it asks for at most 100 + 1 - 11 = 90 more, so text stops at 101 and the check below
    // sees the excess.
    read = read_file(handle, more, std::min<std::size_t>(1 << 16, limit + 1 - text.size()), ec);
    if (more.empty()) break;
    text += more;
  }
  // The close gets a code of its own, as its success would wipe an earlier error from ec.
  std::error_code ignored;
  close_file(handle, ignored);
  if (!ec && text.size() > limit) ec = std::make_error_code(std::errc::file_too_large);
  if (ec) return {};
  return text;
}

bool base_filesystem::recursive_remove_within_mount(const path& p, std::error_code& ec) const {
  const file_details top = symlink_details(p, ec);
  if (ec) return false;
  if (top.type == file_type::not_found || top.type == file_type::none) return true;
  if (top.mount_root) {
    ec = std::make_error_code(std::errc::not_supported);
    return false;
  }
  // A link ends here too: symlink_details describes the link itself, so its target is not walked.
  if (top.type != file_type::directory) return remove_impl(p, ec);

  return remove_folder(
      p,
      [&](const path& child, std::error_code& childError) {
        const file_details d = symlink_details(child, childError);
        if (childError) return false;
        // An id of 0 means no mount id was reported; then the mount root flag and the device
        // decide alone.
        if (d.mount_root || (d.mount_id != 0 && d.mount_id != top.mount_id) || d.device != top.device) {
          childError = std::make_error_code(std::errc::not_supported);  // another mount: left alone
          return false;
        }
        // The child becomes the top of the recursive call, so each level is held to the mount of
        // the one above.
        if (d.type == file_type::directory) return recursive_remove_within_mount(child, childError);
        // A child that vanished since it was listed counts as removed.
        return d.type == file_type::not_found || remove_impl(child, childError);
      },
      ec);
}

std::string describe_refusal(const std::error_code& ec) {
  if (ec == std::errc::too_many_symbolic_link_levels) return "it is a link";
  if (ec == std::errc::is_a_directory) return "it is a folder";
  if (ec == std::errc::invalid_argument) return "it is not a regular file";
  if (ec == std::errc::operation_not_permitted) return "it belongs to another user";
  if (ec == std::errc::file_too_large) return "it is larger than allowed";
  return ec.message();
}

}  // namespace brelin::filesystem
