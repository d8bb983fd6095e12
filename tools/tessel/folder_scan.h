// What a release folder holds, found by one walk of the whole folder before anything is
// written: its files (with size and execute bit), folders and links, and every entry a
// release cannot carry, each with the reason (a file that cannot be opened among them).
// Links that stay inside the folder are carried as links. One that leads out of it is a
// problem, or, when links are followed, is published as what it leads to: a file, or a
// folder whose links are judged the same way within it. A loop or a link to nothing is a
// problem either way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dist_tree.h"

namespace publisher {

struct ScannedFile {
  fs::path relative;  // in the release
  fs::path followed;  // where a followed link led, or empty for a file of the folder itself
  std::uint64_t size = 0;
  bool executable = false;
  std::string sha1;  // filled by hashing, after the walk
};

struct FolderScan {
  fs::path folder;
  std::vector<ScannedFile> files;
  std::vector<fs::path> folders;
  std::vector<std::pair<fs::path, fs::path>> links;  // the link and its target as written
  std::size_t followed = 0;                          // links published as what they lead to
  std::vector<std::string> problems;

  // Where the file's bytes are read.
  fs::path sourceOf(const ScannedFile& file) const {
    return file.followed.empty() ? folder / file.relative : file.followed;
  }
};

// REQUIRES: `folder` is an existing folder, given without links (canonical).
FolderScan scanFolder(const fs::base_filesystem& filesystem, const fs::path& folder, bool followLinks);

// Where the link at `link` (a key of `links`, which maps every link of a folder to its
// target) leads when read from the link's folder through the folder's own links, as the
// system reads it.
enum class LinkReach { Inside, Outside, Loop, Empty };
LinkReach reachOf(const std::map<fs::path, fs::path>& links, const fs::path& link);

// Why the link cannot be published as a link, or empty when it can.
std::string linkProblem(const std::map<fs::path, fs::path>& links, const fs::path& link);

}  // namespace publisher
