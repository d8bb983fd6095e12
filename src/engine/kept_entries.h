// What a new version keeps of the old one as it is: folders, links, and files whose content
// and execute bit stay. A kept file is linked into the new tree when it is ours and nobody
// else may write it, and copied otherwise (so the new tree holds no file that someone else
// controls); a file is never changed in place, since its inode belongs to the old version too.
#pragma once

#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/filesystem.h"
#include "tessel/release.h"

namespace engine {

struct KeptEntries {
  // Files with their execute bit.
  std::vector<std::pair<brelin::filesystem::path, bool>> linkedFiles;
  std::vector<std::pair<brelin::filesystem::path, bool>> copiedFiles;
  std::vector<std::pair<brelin::filesystem::path, brelin::filesystem::path>> links;  // and their targets
  std::uint64_t copiedBytes = 0;

  // Compares the two releases and looks at each kept file of `folder`.
  static KeptEntries of(const brelin::filesystem::base_filesystem& fs, const tessel::release& current,
                        const tessel::release& target, const brelin::filesystem::path& folder);

  // Every folder of the target release, made in `tree` (parents first).
  static bool makeFolders(const brelin::filesystem::base_filesystem& fs, const tessel::release& target,
                          const brelin::filesystem::path& tree, brelin::filesystem::path& failed, std::error_code& ec);
  // Links and copies the kept files and links from `folder` into `tree`, whose folders exist;
  // `failed` names the entry that could not be carried.
  bool carry(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder,
             const brelin::filesystem::path& tree, brelin::filesystem::path& failed, std::error_code& ec) const;
};

}  // namespace engine
