/*
 * Supplies two layers of file access: a refusing default for the single operations, and the
 * multi-step work built on top of them. The second layer reaches the disk through virtual calls on
 * the same object, so a derived filesystem that overrides the single operations gets making,
 * removing, copying and resolving whole paths with them. The path functions build on one another:
 * containment and relative paths resolve both sides through weakly_canonical, which hands the
 * existing part to canonical. Work that fails halfway is undone with an error code of its own, so
 * the caller still sees the original cause.
 */
#include "fs/filesystem.h"

#include <algorithm>

namespace brelin::filesystem {
namespace {

// All bits set, so that a size that could not be read differs from the 0 of an empty file.
constexpr std::uint64_t invalid_size = ~std::uint64_t{0};

void notSupported(std::error_code& ec) { ec = std::make_error_code(std::errc::operation_not_supported); }

// The type none is what a default-made file_status holds, so it counts as missing too. The type
// unknown does not: a status that could not be read must not pass for absence.
bool isMissing(file_type t) { return t == file_type::none || t == file_type::not_found; }

}  // namespace

// The mask is cut to the nine permission bits, then the owner's bits are put back after it is
// applied. Mask 022 gives 0644, 0755, 0755; mask 0777 still gives 0600, 0700, 0700.
creation_modes modes_under_mask(std::uint32_t mask) {
  mask &= 0777;
  return {(0666 & ~mask) | 0600, (0777 & ~mask) | 0700, (0777 & ~mask) | 0700};
}

// The base class answers every primitive with operation_not_supported, so that a partial
// filesystem (a test double, a read-only view) needs to implement only what it offers.
bool base_filesystem::exists(const path&, std::error_code& ec) const { return notSupported(ec), false; }
file_status base_filesystem::status(const path&, std::error_code& ec) const {
  notSupported(ec);
  return {file_type::unknown, unknown_permissions};
}
// The qualified call bypasses virtual dispatch. A filesystem that overrides only status still
// refuses here, instead of giving an answer that may have followed a link.
file_status base_filesystem::symlink_status(const path& p, std::error_code& ec) const {
  return base_filesystem::status(p, ec);
}
std::uint64_t base_filesystem::file_size(const path&, std::error_code& ec) const {
  return notSupported(ec), invalid_size;
}
path base_filesystem::read_symlink(const path&, std::error_code& ec) const { return notSupported(ec), path{}; }
bool base_filesystem::is_writable(const path&, std::error_code& ec) const { return notSupported(ec), false; }
// The null pointer comes with an error; remove_folder checks both before it reads names.
std::unique_ptr<base_directory> base_filesystem::open_directory(const path&, std::error_code& ec) const {
  notSupported(ec);
  return nullptr;
}
space_info base_filesystem::space(const path&, std::error_code& ec) const { return notSupported(ec), space_info{}; }
bool base_filesystem::resize(const path&, std::uint64_t, std::error_code& ec) const { return notSupported(ec), false; }
path base_filesystem::temp_directory_path(std::error_code& ec) const { return notSupported(ec), path{}; }
path base_filesystem::getcwd(std::error_code& ec) const { return notSupported(ec), path{}; }
bool base_filesystem::chdir(const path&, std::error_code& ec) const { return notSupported(ec), false; }
path base_filesystem::absolute_path(const path&, std::error_code& ec) const { return notSupported(ec), path{}; }
bool base_filesystem::mkdir(const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::rmdir(const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::rename(const path&, const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::symlink(const path&, const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::set_executable(const path&, bool, std::error_code& ec) const { return notSupported(ec), false; }
// The epoch returned here is also a valid time, so only the error code tells the two apart.
std::chrono::system_clock::time_point base_filesystem::last_write_time(const path&, std::error_code& ec) const {
  notSupported(ec);
  return {};
}
file_handle base_filesystem::open_file(const path&, const char*, std::error_code& ec) const {
  return notSupported(ec), file_handle{};
}
std::uint64_t base_filesystem::file_size(file_handle&, std::error_code& ec) const {
  return notSupported(ec), invalid_size;
}
bool base_filesystem::close_file(file_handle&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::read_file(file_handle&, std::string&, std::size_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
bool base_filesystem::write_file(file_handle&, const char*, std::size_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
bool base_filesystem::set_file_pointer(file_handle&, std::uint64_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
bool base_filesystem::write_at(file_handle&, std::uint64_t, const char*, std::size_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
bool base_filesystem::reserve(file_handle&, std::uint64_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
// A count of 0 is also what the end of a file gives; callers tell the two apart by the error code.
std::size_t base_filesystem::read_at(file_handle&, std::uint64_t, char*, std::size_t, std::error_code& ec) const {
  return notSupported(ec), 0;
}
bool base_filesystem::remove_impl(const path&, std::error_code& ec) const { return notSupported(ec), false; }
file_details base_filesystem::symlink_details(const path&, std::error_code& ec) const {
  notSupported(ec);
  // The type is set because the default, none, would read as a missing entry.
  return {.type = file_type::unknown};
}
file_handle base_filesystem::create_file(const path&, bool, std::error_code& ec) const {
  return notSupported(ec), file_handle{};
}
file_handle base_filesystem::open_own_file(const path&, std::error_code& ec) const {
  return notSupported(ec), file_handle{};
}
bool base_filesystem::create_directory(const path&, std::uint32_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
bool base_filesystem::set_mode(const path&, std::uint32_t, std::error_code& ec) const {
  return notSupported(ec), false;
}
bool base_filesystem::hard_link(const path&, const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::exchange(const path&, const path&, std::error_code& ec) const { return notSupported(ec), false; }
std::unique_ptr<file_view> base_filesystem::map_file(const path&, std::uint64_t, std::error_code& ec) const {
  return notSupported(ec), nullptr;
}
// With this answer replace_file gives up before its rename, so the old file stays.
bool base_filesystem::sync_file(file_handle&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::sync(const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::sync_filesystem(const path&, std::error_code& ec) const { return notSupported(ec), false; }
bool base_filesystem::write_back(const path&, std::error_code& ec) const { return notSupported(ec), false; }

// The path is made absolute and normalised before the first lookup, so a name cancelled by a later
// ".." is not created: "a/../b" makes only b.
bool base_filesystem::recursive_mkdir(const path& p, std::error_code& ec) const {
  if (p.is_absolute()) return recursive_mkdir_step(p.lexically_normal(), ec);
  const path cwd = getcwd(ec);
  if (ec) return false;
  return recursive_mkdir_step((cwd / p).lexically_normal(), ec);
}

// Climbs until it meets an existing folder, then makes the missing ones on the way back. With only
// /a present, /a/b/c asks for c, b and a, then makes /a/b and after it /a/b/c.
bool base_filesystem::recursive_mkdir_step(const path& q, std::error_code& ec) const {
  const file_status st = status(q, ec);
  // A missing entry is the one error to go on from; after any other, making folders would rest on
  // an unknown state.
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  if (st.type == file_type::directory) {
    ec.clear();
    return true;
  }
  if (isMissing(st.type)) {
    // A path without components has no parent to climb to; stopping here ends the recursion when
    // even the root is reported missing.
    if (q.components.empty()) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return false;
    }
    // The && keeps the order: mkdir runs only once the parent stands, and otherwise ec keeps the
    // parent's error.
    return recursive_mkdir_step(q.parent_path(), ec) && mkdir(q, ec);
  }
  ec = std::make_error_code(std::errc::not_a_directory);
  return false;
}

bool base_filesystem::remove(const path& p, std::error_code& ec) const {
  const file_status st = symlink_status(p, ec);
  if (ec) return false;
  // Reached only with ec clear: an error from symlink_status is a failure, even if the type says
  // missing.
  if (isMissing(st.type)) {
    ec.clear();
    return true;
  }
  return remove_impl(p, ec);
}

bool base_filesystem::recursive_remove(const path& p, std::error_code& ec) const {
  const file_status st = symlink_status(p, ec);
  if (ec) return false;
  if (isMissing(st.type)) return true;
  // The type comes from symlink_status, so a link to a folder takes this branch and is removed
  // itself, its target untouched.
  if (st.type != file_type::directory) return remove_impl(p, ec);

  return remove_folder(
      p, [this](const path& child, std::error_code& childError) { return recursive_remove(child, childError); }, ec);
}

bool base_filesystem::remove_folder(const path& p,
                                    const std::function<bool(const path&, std::error_code&)>& removeChild,
                                    std::error_code& ec) const {
  bool removedAll = true;
  {
    auto directory = open_directory(p, ec);
    if (ec || !directory) return false;
    std::string name;
    while (!directory->finished()) {
      if (!directory->advance(ec, name)) {
        if (ec) return false;
        continue;
      }
      // Each child reports into a code of its own, so a child removed without trouble does not
      // clear an error kept from an earlier one.
      std::error_code childError;
      if (!removeChild(p / path::fromAbstractPath(name), childError)) {
        removedAll = false;
        if (!ec) ec = childError;
      }
    }
  }  // the directory is closed before the folder itself is removed

  std::error_code folderError;
  if (!rmdir(p, folderError)) {
    removedAll = false;
    // A folder that still holds a child cannot be removed; the child's error, when kept, says more
    // than this one.
    if (!ec) ec = folderError;
  }
  return removedAll;
}

bool base_filesystem::copy_into_new_file(const path& from, const path& to, bool executable, std::error_code& ec) const {
  // The source is opened before create_file clears away whatever is at the target, so a refused
  // source leaves the target as it was.
  file_handle source = open_regular_file(from, false, ec);  // never waits on a pipe
  if (ec) return false;
  file_handle target = create_file(to, executable, ec);
  if (ec) {
    std::error_code ignored;
    close_file(source, ignored);
    return false;
  }

  std::string buffer;
  for (;;) {
    // The end of the file shows as a successful read of nothing. A file of 70000 bytes comes as
    // 32768, 32768 and 4464 bytes, then an empty buffer ends the loop.
    if (!read_file(source, buffer, 32768, ec) || buffer.empty()) break;
    write_file(target, buffer, ec);
    if (ec) break;
  }

  std::error_code ignored;
  close_file(source, ignored);
  // The stream may still hold buffered bytes that are written only on closing, so an error here
  // means an incomplete copy. It is reported unless an earlier one stands.
  std::error_code closeError;
  close_file(target, closeError);
  if (!ec && closeError) ec = closeError;
  if (!ec) return true;

  std::error_code cleanup;
  if (!isMissing(symlink_status(to, cleanup).type) && !cleanup) remove_impl(to, cleanup);
  return false;
}

bool base_filesystem::replace_file(const path& p, const path& temporary, std::string_view data,
                                   std::error_code& ec) const {
  file_handle handle = create_file(temporary, false, ec);
  if (ec) return false;
  std::error_code closeError;
  // The bytes must be on the disk before the rename; otherwise a power cut could leave the final
  // name on a file whose content never arrived.
  const bool written = write_file(handle, data.data(), data.size(), ec) && sync_file(handle, ec);
  close_file(handle, closeError);
  // The handle is closed in either case, but its error counts only when writing and syncing went
  // well, so that it does not hide their error.
  if (written && closeError) ec = closeError;
  if (!written || closeError || !rename(temporary, p, ec)) {
    std::error_code cleanup;
    remove(temporary, cleanup);
    return false;
  }
  // The rename is an entry of the folder, so it is durable only once the folder is synced too.
  return sync(p.parent_path(), ec);
}

bool base_filesystem::copy_file(const path& from, const path& to, bool executable, std::error_code& ec) const {
  // The temporary stands beside the target, /x/app.tmp for /x/app, so the rename stays within one
  // folder. Nothing is synced here, so unlike replace_file this promises no durability.
  const path temporary = path::fromAbstractPath(to.toAbstractPath() + ".tmp");
  if (!copy_into_new_file(from, temporary, executable, ec)) return false;
  if (rename(temporary, to, ec)) return true;
  std::error_code cleanup;
  remove_impl(temporary, cleanup);
  return false;
}

// Climbs to the first path that exists and asks about that one: with only /a present, /a/b/c ends
// in is_writable of /a. When no component is left the answer is false.
bool base_filesystem::recursive_is_writable(const path& p, std::error_code& ec) const {
  if (exists(p, ec)) return is_writable(p, ec);
  if (p.components.empty()) return false;
  return recursive_is_writable(p.parent_path(), ec);
}

// An absolute path returns at once with ec left as it was; otherwise the two are joined without
// resolving links or dots.
path base_filesystem::absolute_path(const path& p, const path& base, std::error_code& ec) const {
  if (p.is_absolute()) return p;
  return absolute_path(base, ec) / p;
}

path base_filesystem::canonical(const path& p, std::error_code& ec) const {
  getcwd(ec);
  if (ec) return {};
  path work = p.is_absolute() ? p : absolute_path(p, ec);
  if (ec) return {};

  const file_status st = status(work, ec);
  if (st.type == file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  if (ec) return {};

  // Each link met restarts the walk over its expansion; status() above has already refused
  // a cycle of links (ELOOP), and the restart count is bounded for the same reason.
  for (int restarts = 0; restarts < 256; ++restarts) {
    // Starts with the root alone. Every component that stays in the result has been checked not to
    // be a link, so the result is resolved at each step.
    path result(work.components.begin(), work.components.begin(), work.root);
    bool restarted = false;
    for (std::size_t i = 0; i < work.components.size(); ++i) {
      const std::string& c = work.components[i];
      if (c == ".") continue;
      if (c == "..") {
        // Because the result holds no links, dropping its last component gives the real parent.
        // With /l a link to /x/y, /l/.. becomes /x/y/.. and so /x, not /. At the root there is
        // nothing to drop.
        if (!result.components.empty()) result.components.pop_back();
        continue;
      }
      result.components.push_back(c);
      const file_status cs = symlink_status(result, ec);
      if (ec) return {};
      if (cs.type != file_type::symlink) continue;

      const path target = read_symlink(result, ec);
      if (ec) return {};
      // A relative target counts from the folder that holds the link. For /a/l/c with l pointing
      // to ../b, this gives /a/../b, the rest is appended as /a/../b/c, and the next walk ends at
      // /b/c.
      path expanded = target.is_absolute() ? target : result.parent_path() / target;
      expanded.components.insert(expanded.components.end(),
                                 work.components.begin() + static_cast<std::ptrdiff_t>(i + 1), work.components.end());
      // This replaces the components that c and the loop index refer to, so the loop must be left
      // at once.
      work = std::move(expanded);
      restarted = true;
      break;
    }
    if (!restarted) {
      ec.clear();
      return result;
    }
  }
  // Reached when all 256 walks met a link. A path that crosses 255 links still resolves, on the
  // last walk.
  ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return {};
}

// Resolves the longest existing front part and appends the rest as written. With /l a link to
// /data and nothing below it, /l/new/f splits into /l and new/f and gives /data/new/f.
path base_filesystem::weakly_canonical(const path& p, std::error_code& ec) const {
  if (p.components.empty()) return p.lexically_normal();
  path prefix = p;
  file_status st = status(prefix, ec);
  while (st.type == file_type::not_found) {
    prefix.components.pop_back();
    // Nothing of the path exists, so there are no links to resolve and a relative path stays
    // relative.
    if (prefix.components.empty()) return p.lexically_normal();
    st = status(prefix, ec);
  }
  if (st.type == file_type::unknown) return {};

  // Taken before prefix is resolved, since resolving may change its number of components and the
  // split point would be lost.
  const path tail(p.components.begin() + static_cast<std::ptrdiff_t>(prefix.components.size()), p.components.end(), "");
  const bool dotted = std::any_of(tail.components.begin(), tail.components.end(),
                                  [](const std::string& c) { return c == "." || c == ".."; });
  prefix = canonical(prefix, ec);
  if (ec) return {};
  if (tail.components.empty()) return prefix;
  // Dots in the missing part are cancelled only after the front is resolved. With /l a link to
  // /x/y, /l/none/../../b gives /x/b, where normalising first would give /b.
  if (dotted) return (prefix / tail).lexically_normal();
  return prefix / tail;
}

// Compares resolved paths, so a link inside the root that leads out of it does not count as
// inside. A root lies in its own subtree.
bool base_filesystem::is_in_subtree(const path& root, const path& candidate, std::error_code& ec) const {
  const path r = weakly_canonical(root, ec);
  if (ec) return false;
  const path c = weakly_canonical(candidate, ec);
  if (ec) return false;
  if (r.root != c.root) return false;
  // std::equal reads as many components of the candidate as the root has, so a shorter candidate
  // must be turned away first.
  if (r.components.size() > c.components.size()) return false;
  // Whole components are compared, not characters: /a/bc is not inside /a/b.
  return std::equal(r.components.begin(), r.components.end(), c.components.begin());
}

path base_filesystem::relative(const path& p, const path& base, std::error_code& ec) const {
  // For a path without components weakly_canonical returns without touching ec, so an old error of
  // the caller would be taken for a failure.
  ec.clear();
  const path a = weakly_canonical(p, ec);
  if (ec) return p;
  const path b = weakly_canonical(base, ec);
  if (ec) return p;
  // No number of steps up leads from one root to another, so p is returned unchanged with an
  // error.
  if (a.root != b.root) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return p;
  }
  std::size_t common = 0;
  while (common < a.components.size() && common < b.components.size() && a.components[common] == b.components[common]) {
    ++common;
  }
  std::string up;
  // One step up for each component of the base past the common part. From /x/z/w to /x/y/f one
  // component is shared, so two steps up and y/f give ../../y/f.
  for (std::size_t i = common; i < b.components.size(); ++i) up += "../";
  path out = path::fromUnixyPath(up);
  out.components.insert(out.components.end(), a.components.begin() + static_cast<std::ptrdiff_t>(common),
                        a.components.end());
  return out;
}

}  // namespace brelin::filesystem
