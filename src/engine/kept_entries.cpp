/*
 * Sorts what two releases share into files to link, files to copy and symbolic links, then puts
 * them into a new tree. of() fills the lists, makeFolders() creates the target's directories, and
 * carry() works through the lists once those exist. The two steps that write stop at their first
 * failure and leave what they made so far in place.
 */
#include "engine/kept_entries.h"

#include <set>

#include "engine/disk_space.h"
#include "platform/platform.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;

namespace engine {

namespace {

// A file the new tree may share with the old one: ours, and nobody else may write it or
// gain rights through it.
bool linkable(const brelin::filesystem::base_filesystem& fs, const path& file, unsigned uid) {
  std::error_code ec;
  const auto d = fs.symlink_details(file, ec);
  // Octal 07022 covers the set-user, set-group and sticky bits and write permission for group and
  // others: 0755 and 0644 pass, 0775 and 04755 do not.
  return !ec && d.type == file_type::regular && d.owner == uid && (d.mode & 07022) == 0;
}

}  // namespace

KeptEntries KeptEntries::of(const brelin::filesystem::base_filesystem& fs, const tessel::release& current,
                            const tessel::release& target, const path& folder) {
  KeptEntries kept;
  const unsigned uid = brelin::platform::effectiveUserId();
  for (const auto& [p, wanted] : target.files) {
    const auto found = current.files.find(p);
    // A file whose execute bit alone changed is not kept either: a hard link shares its mode with
    // the old version, so the bit could not differ between the two.
    if (found == current.files.end() || found->second.sha1 != wanted.sha1 ||
        found->second.executable != wanted.executable) {
      continue;
    }
    if (linkable(fs, folder / p, uid)) {
      kept.linkedFiles.emplace_back(p, wanted.executable);
    } else {
      kept.copiedFiles.emplace_back(p, wanted.executable);
      // Linked files need no second copy of their data, so they add nothing here.
      kept.copiedBytes += onDisk(wanted.size);
    }
  }
  for (const auto& [p, linkTarget] : target.links) {
    const auto found = current.links.find(p);
    if (found != current.links.end() && found->second.compare(linkTarget) == 0) kept.links.emplace_back(p, linkTarget);
  }
  return kept;
}

bool KeptEntries::makeFolders(const brelin::filesystem::base_filesystem& fs, const tessel::release& target,
                              const path& tree, path& failed, std::error_code& ec) {
  // Shorter paths come first, so that a folder is made before those inside it.
  const std::set<path, brelin::filesystem::shortest_path_first> folders(target.directories.begin(),
                                                                        target.directories.end());
  for (const path& d : folders) {
    if (d.components.empty()) continue;  // the tree itself
    if (!fs.create_directory(tree / d, brelin::filesystem::directory_mode(), ec)) {
      failed = d;
      return false;
    }
  }
  return true;
}

bool KeptEntries::carry(const brelin::filesystem::base_filesystem& fs, const path& folder, const path& tree,
                        path& failed, std::error_code& ec) const {
  for (const auto& [p, executable] : linkedFiles) {
    if (fs.hard_link(folder / p, tree / p, ec)) continue;
    // Another filesystem mounted inside the folder, or too many links: a copy will do.
    if (!fs.copy_into_new_file(folder / p, tree / p, executable, ec)) {
      failed = p;
      return false;
    }
  }
  for (const auto& [p, executable] : copiedFiles) {
    if (!fs.copy_into_new_file(folder / p, tree / p, executable, ec)) {
      failed = p;
      return false;
    }
  }
  for (const auto& [p, linkTarget] : links) {
    if (!fs.symlink(tree / p, linkTarget, ec)) {
      failed = p;
      return false;
    }
  }
  // A hard link that failed and was replaced by a copy may have left its error in ec, which would
  // read as a failure beside the true result.
  ec.clear();
  return true;
}

}  // namespace engine
