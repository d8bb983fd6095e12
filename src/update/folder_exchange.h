// A component folder replaced whole. The new version is built in a folder of ours beside it
// ("<folder>.new-<random>", private until it is complete), which is then exchanged with the
// folder in one step (renameat2 RENAME_EXCHANGE); the old version, now under the new tree's
// name, is removed afterwards. Where the filesystem cannot exchange, the old version is
// renamed aside ("<folder>.old-<random>") and the new one into its place. A run killed at
// any point leaves the old or the new version whole, and leftovers that removeLeftovers
// clears (putting back an old version that was set aside with nothing in its place).
// The caller serialises updates of a folder.
#pragma once

#include <system_error>

#include "fs/filesystem.h"

class FolderExchange {
 public:
  // What killed runs left beside `folder` (not a link).
  static void removeLeftovers(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder);

  FolderExchange(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder);
  // The new tree goes too, unless it was committed.
  ~FolderExchange();
  FolderExchange(const FolderExchange&) = delete;
  FolderExchange& operator=(const FolderExchange&) = delete;

  // Where the new version is built; made by create().
  const brelin::filesystem::path& tree() const { return tree_; }
  bool create(std::error_code& ec);
  // The new tree becomes the folder; afterwards the old version is under tree()'s name.
  bool commit(std::error_code& ec);
  // Removes the old version after a commit.
  bool removeOld(std::error_code& ec);

 private:
  const brelin::filesystem::base_filesystem& fs_;
  brelin::filesystem::path folder_;
  brelin::filesystem::path tree_;
  bool created_ = false;
  bool committed_ = false;
};
