// What a folder holds, to compare with the release it should match: every entry's kind,
// content (or link target) and execute bit.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "release_server.h"

// Equality compares the fields one by one, so a link and a file with the same text differ by kind.
struct TreeEntry {
  char kind;  // 'f', 'd' or 'l'
  std::string content;
  bool executable = false;
  bool operator==(const TreeEntry&) const = default;
};
// GoogleTest calls this to show a mismatch. The size stands for the bytes, which may be many and
// binary: an executable file of 20 bytes prints as "fx 20 bytes".
inline void PrintTo(const TreeEntry& e, std::ostream* os) {
  *os << e.kind << (e.executable ? "x " : " ") << e.content.size() << " bytes"
      << (e.kind == 'l' ? " -> " + e.content : std::string());
}
using Tree = std::map<std::string, TreeEntry>;

// `skipVersionFile`: without the version file and the record of its release manifest,
// which an update writes besides the release.
inline Tree snapshot(const std::string& folder, bool skipVersionFile = true) {
  Tree tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(folder).string();
    if (skipVersionFile && (relative == ".version" || relative == ".release-manifest")) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      tree[relative] = {'l', fs::read_symlink(it->path()).string(), false};
    } else if (S_ISDIR(st.st_mode)) {
      tree[relative] = {'d', "", false};
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream out;
      out << in.rdbuf();
      tree[relative] = {'f', out.str(), (st.st_mode & S_IXUSR) != 0};
    }
  }
  return tree;
}

inline Tree expected(const std::vector<testsupport::ReleaseItem>& items) {
  Tree tree;
  for (const auto& item : items) {
    // Every ancestor is a folder.
    for (std::size_t at = item.path.find('/'); at != std::string::npos; at = item.path.find('/', at + 1)) {
      // Snapshots list parent folders too: "a/b/c" adds "a" and "a/b" here.
      tree[item.path.substr(0, at)] = {'d', "", false};
    }
    switch (item.kind) {
      case testsupport::ReleaseItem::File: tree[item.path] = {'f', item.content, item.executable}; break;
      case testsupport::ReleaseItem::Directory: tree[item.path] = {'d', "", false}; break;
      case testsupport::ReleaseItem::Link: tree[item.path] = {'l', item.content, false}; break;
    }
  }
  return tree;
}
