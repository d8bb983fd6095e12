/*
 * Turns published URLs into paths inside the tree, makes its folders, reads files under a size
 * limit and replaces files as a whole. An AtomicFile is used in the order open, write (as often as
 * needed), commit; whatever ends before a successful commit is cleaned up by its destructor. The
 * target's folder must exist by then, which makeFolders can see to. The temporary suffix is shared
 * by the code that makes such names and the code that recognises them, so both must change
 * together.
 */
#include "dist_tree.h"

#include <cstdio>

#include "util/random.h"

namespace publisher {
namespace {

constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t temporaryDigits = 16;

std::string describe(const fs::path& p, const std::error_code& ec) { return p.toUnixyPath() + ": " + ec.message(); }

}  // namespace

std::optional<std::string> treeFileOfUrl(std::string_view url) {
  const std::size_t last = url.rfind('/');
  // A slash at 0 has nothing before it, and last - 1 would wrap around in the next search.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t folderStart = url.rfind('/', last - 1);
  if (folderStart == std::string_view::npos) return std::nullopt;
  const std::string_view folder = url.substr(folderStart + 1, last - folderStart - 1);
  const std::string_view name = url.substr(last + 1);
  // "." and ".." would name a folder rather than a file in it.
  if (name.empty() || name == "." || name == ".." || (folder != blobsFolder && folder != manifestsFolder)) {
    return std::nullopt;
  }
  return std::string(folder) + "/" + std::string(name);
}

bool isTemporaryName(std::string_view name) {
  const std::size_t mark = name.rfind(temporaryMark);
  // "a.json.tmp-" and 16 digits make 27 characters with the mark at 6: 27 - 6 - 5 = 16. Digits
  // must be lower case.
  if (mark == std::string_view::npos || name.size() - mark - temporaryMark.size() != temporaryDigits) return false;
  for (const char c : name.substr(mark + temporaryMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Normalising is purely textual: links in the path are not resolved.
fs::path absolutePath(const fs::base_filesystem& filesystem, const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (p.is_absolute()) return p.lexically_normal();
  const fs::path cwd = filesystem.getcwd(ec);
  if (ec) return {};
  return (cwd / p).lexically_normal();
}

bool makeFolders(const fs::base_filesystem& filesystem, const fs::path& root, const fs::path& relative,
                 std::string& error) {
  std::error_code ec;
  // Another process may make the folder at the same moment; what counts is what is there
  // after. The reason given is the making's, not the look's.
  if (std::error_code made;
      !filesystem.recursive_mkdir(root, made) && filesystem.status(root, ec).type != fs::file_type::directory) {
    const std::error_code why = made ? made : ec ? ec : std::make_error_code(std::errc::not_a_directory);
    error = "cannot make the folder " + describe(root, why);
    return false;
  }
  // From here on symlink_status is used, so a link is seen as a link and refused, even if it leads
  // to a folder. Folders made before a failure stay.
  fs::path current = root;
  for (const std::string& component : relative.components) {
    current = current / fs::path::fromAbstractPath(component);
    fs::file_status st = filesystem.symlink_status(current, ec);
    if (!ec && st.type == fs::file_type::not_found) {
      std::error_code made;
      filesystem.mkdir(current, made);
      st = filesystem.symlink_status(current, ec);
      // Still missing after mkdir: its reason says more than "not found". If another process made
      // the folder first, mkdir's failure is ignored.
      if (!ec && st.type == fs::file_type::not_found) ec = made;
    }
    if (ec) {
      error = "cannot make the folder " + describe(current, ec);
      return false;
    }
    if (st.type != fs::file_type::directory) {
      error = current.toUnixyPath() + " is not a folder" + (st.type == fs::file_type::symlink ? " (it is a link)" : "");
      return false;
    }
  }
  return true;
}

std::optional<std::string> readBounded(const fs::base_filesystem& filesystem, const fs::path& file, std::uint64_t limit,
                                       std::string& error) {
  std::error_code ec;
  // A tree may be shared by several publishers: the file may be any of theirs.
  std::string text = filesystem.read_regular_file(file, static_cast<std::size_t>(limit), false, ec);
  if (ec == std::errc::file_too_large) {
    error = file.toUnixyPath() + " is larger than " + byteText(limit);
    return std::nullopt;
  }
  if (ec) {
    error = "cannot read " + file.toUnixyPath() + ": " + fs::describe_refusal(ec);
    return std::nullopt;
  }
  return text;
}

AtomicFile::AtomicFile(const fs::base_filesystem& filesystem, fs::path target)
    : filesystem_(filesystem), target_(std::move(target)) {}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::open(std::error_code& ec) {
  fs::path name = target_;
  // The suffix goes on the last component, so the temporary lies in the target's folder and the
  // rename stays within it. The target needs at least one component.
  name.components.back() += std::string(temporaryMark) + util::generateHex(temporaryDigits / 2);
  // "x": created exclusively, so an existing file or a link planted there is never used.
  handle_ = filesystem_.open_file(name, "wbx", ec);
  if (ec) return false;
  // Recorded only once the file was created, so discard() cannot remove a file that this object
  // did not make.
  temporary_ = std::move(name);
  return true;
}

bool AtomicFile::write(const char* data, std::size_t size, std::error_code& ec) {
  return filesystem_.write_file(handle_, data, size, ec);
}

bool AtomicFile::commit(std::error_code& ec) {
  // Closed before the rename, so that an error reported only on closing keeps the file from its
  // final name. After either failure temporary_ is still set and the destructor removes the file.
  if (!filesystem_.close_file(handle_, ec)) return false;
  if (!filesystem_.rename(temporary_, target_, ec)) return false;
  temporary_ = {};
  return true;
}

void AtomicFile::discard() {
  std::error_code ignored;
  filesystem_.close_file(handle_, ignored);
  if (!temporary_.empty()) filesystem_.remove(temporary_, ignored);
  temporary_ = {};
}

bool writeAtomically(const fs::base_filesystem& filesystem, const fs::path& target, std::string_view bytes,
                     std::string& error) {
  AtomicFile file(filesystem, target);
  std::error_code ec;
  // The first step that fails ends the chain, and ec holds its reason.
  if (!file.open(ec) || !file.write(bytes.data(), bytes.size(), ec) || !file.commit(ec)) {
    error = "cannot write " + describe(target, ec);
    return false;
  }
  return true;
}

std::string byteText(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // Units are decimal: 12345678 becomes 12345.678 kB, then 12.345678 MB, shown as "12.3 MB". The
  // loop stops at TB, so larger values just get more digits.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace publisher
