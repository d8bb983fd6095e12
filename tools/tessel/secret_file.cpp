/*
 * Creates and reads key files through the filesystem interface, turning each failure into a
 * message that names the file but not its contents.
 */
#include "secret_file.h"

#include "signing/keys.h"

namespace publisher {
namespace {

namespace fs = brelin::filesystem;

std::string reason(const fs::path& file, const std::error_code& ec) {
  return file.toUnixyPath() + ": " + fs::describe_refusal(ec);
}

}  // namespace

bool writeNewSecretFile(const fs::base_filesystem& filesystem, const fs::path& file, std::string_view bytes,
                        std::string& error) {
  std::error_code ec;
  // Creation, mode and contents go into one call, so there is no separate step that tightens the
  // mode later.
  if (filesystem.write_new_file(file, 0600, bytes, ec)) return true;
  error = ec == std::errc::file_exists ? file.toUnixyPath() + " exists already; a key is never overwritten"
                                       : file.toUnixyPath() + ": " + ec.message();
  return false;
}

std::optional<std::string> readSecretFile(const fs::base_filesystem& filesystem, const fs::path& file,
                                          std::size_t limit, std::string& error, std::string& warning) {
  std::error_code ec;
  fs::file_handle handle = filesystem.open_regular_file(file, false, ec);
  if (ec) {
    error = reason(file, ec);
    return std::nullopt;
  }
  // Read one byte past the limit: a file that holds more is no key file, whatever it claims.
  std::optional<std::string> text(std::in_place);
  const bool read = filesystem.read_file(handle, *text, limit + 1, ec);
  // Closing gets its own error code, so that it cannot replace the read error reported below.
  std::error_code ignored;
  filesystem.close_file(handle, ignored);
  if (!read || text->size() > limit) {
    error = read ? file.toUnixyPath() + " is larger than a key file can be" : reason(file, ec);
    // Clears what was read, even a partial read, before the buffer is released.
    signing::wipe(*text);
    return std::nullopt;
  }
  const fs::file_details details = filesystem.symlink_details(file, ignored);
  // The mask keeps the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0.
  if (!ignored && (details.mode & 077) != 0)
    warning = file.toUnixyPath() + " can be read by other users; make it mode 0600";
  return text;
}

}  // namespace publisher
