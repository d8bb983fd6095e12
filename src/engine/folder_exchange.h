// A folder replaced whole: the new version is built in a private sibling ("<folder>.new-<id>"),
// put on the disk, and exchanged with the folder in one step; where the filesystem cannot
// exchange, the old one is first set aside ("<folder>.old-<id>"). Whenever a run stops or the
// power fails, the old or the new version is whole, and removeLeftovers clears what is left
// (putting back an old version set aside), as it clears the version a commit replaced, which
// sits under the new tree's name.
#pragma once

#include <optional>
#include <system_error>

#include "fs/filesystem.h"

namespace engine {

class FolderExchange {
 public:
  // What killed runs left beside `folder` (not a link), and versions that commits replaced:
  // only folders of exactly the names this class makes, of the effective user, on the same
  // filesystem and mount, neither links nor mount points; never what is mounted inside them.
  static void removeLeftovers(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder);
  // The folder an update of `folder` replaces: the one a link there leads to (a player may
  // keep a component on another disk), else `folder` itself; nothing when a link leads to
  // no folder (`ec` may tell why).
  static std::optional<brelin::filesystem::path> replacedFolder(const brelin::filesystem::base_filesystem& fs,
                                                                const brelin::filesystem::path& folder,
                                                                std::error_code& ec);

  FolderExchange(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder);
  // The new tree goes too, unless it was committed.
  ~FolderExchange();
  FolderExchange(const FolderExchange&) = delete;
  FolderExchange& operator=(const FolderExchange&) = delete;

  // Where the new version is built; made by create().
  const brelin::filesystem::path& tree() const { return tree_; }
  bool create(std::error_code& ec);
  // The new tree, synced, becomes the folder, and the folder around it is synced: on true the
  // new version survives a power cut. Afterwards the old version is under tree()'s name, a
  // leftover that removeLeftovers clears if removeOld does not. When the sync after the
  // exchange fails, the old version takes the folder's place again (unless that fails too).
  bool commit(std::error_code& ec);
  // Whether the new tree has the folder's place.
  bool committed() const { return committed_; }
  // Removes the old version after a commit (not what is mounted inside it).
  bool removeOld(std::error_code& ec);

 private:
  bool syncAround(std::error_code& ec);

  const brelin::filesystem::base_filesystem& fs_;
  brelin::filesystem::path folder_;
  brelin::filesystem::path tree_;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace engine
