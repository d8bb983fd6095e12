// What a release folder holds, found by one walk of the whole folder before anything is
// written: its files (with size and execute bit), folders and links, and every entry a
// release cannot carry, each with the reason. Links are never followed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dist_tree.h"

namespace publisher {

struct ScannedFile {
  fs::path relative;
  std::uint64_t size = 0;
  bool executable = false;
  std::string sha1;  // filled by hashing, after the walk
};

struct FolderScan {
  std::vector<ScannedFile> files;
  std::vector<fs::path> folders;
  std::vector<std::pair<fs::path, fs::path>> links;  // the link and its target as written
  std::vector<std::string> problems;
};

// REQUIRES: `folder` is an existing folder.
FolderScan scanFolder(const fs::base_filesystem& filesystem, const fs::path& folder);

// Why the link at `link` (a key of `links`, which maps every link of the folder to its
// target) cannot be published: an empty or absolute target, or one that leads out of the
// folder or into a loop when read from the link's folder through the folder's own links.
// Empty when it can.
std::string linkProblem(const std::map<fs::path, fs::path>& links, const fs::path& link);

}  // namespace publisher
