#include "tessel/update_solution.h"

#include <set>
#include <string_view>
#include <unordered_map>

namespace tessel {
namespace {

using brelin::filesystem::path;
using PathSet = std::set<path>;

template <typename K, typename V, typename Compare, typename OutCompare>
void extract_keys(const std::map<K, V, Compare>& map, std::set<K, OutCompare>& keys) {
  for (const auto& entry : map) keys.insert(entry.first);
}

template <typename K>
void split_by_presence(const std::set<K>& a, const std::set<K>& b, std::set<K>& onlyInB, std::set<K>& onlyInA,
                       std::set<K>& inBoth) {
  for (const K& key : a) (b.count(key) != 0 ? inBoth : onlyInA).insert(key);
  for (const K& key : b) {
    if (a.count(key) == 0) onlyInB.insert(key);
  }
}

}  // namespace

const char* operationName(update_operation::Type type) {
  switch (type) {
    case update_operation::CopyFile: return "CopyFile";
    case update_operation::DeleteFile: return "DeleteFile";
    case update_operation::Mklink: return "Mklink";
    case update_operation::Mkdir: return "Mkdir";
    case update_operation::Rmdir: return "Rmdir";
    case update_operation::SetPermissions: return "SetPermissions";
    case update_operation::Decompress: return "Decompress";
  }
  return "Unknown";
}

download_operation::download_operation(const file_entry& file, const source_entry& source, const path& to)
    : compression(source.compression),
      sha1(file.sha1),
      download_sha1(source.sha1),
      url(source.url),
      size(source.size),
      content_size(file.size),
      destination(to) {}

update_solution computeUpdateSolution(const path& stagingFolder, const release& current, const release& target) {
  update_solution solution;
  if (!current.valid || !target.valid) return solution;
  solution.valid = true;

  PathSet toCreate;
  PathSet toRemove;
  PathSet permissionChanges;
  {
    PathSet currentFiles;
    PathSet targetFiles;
    PathSet both;
    extract_keys(current.files, currentFiles);
    extract_keys(target.files, targetFiles);
    split_by_presence(currentFiles, targetFiles, toCreate, toRemove, both);
    for (const path& p : both) {
      const file_entry& was = current.files.at(p);
      const file_entry& wanted = target.files.at(p);
      if (was.sha1 != wanted.sha1) {
        toRemove.insert(p);
        toCreate.insert(p);
      } else if (was.executable != wanted.executable) {
        permissionChanges.insert(p);
      }
    }
  }

  PathSet linksToCreate;
  {
    PathSet currentLinks;
    PathSet targetLinks;
    PathSet both;
    PathSet linksToRemove;
    extract_keys(current.links, currentLinks);
    extract_keys(target.links, targetLinks);
    split_by_presence(currentLinks, targetLinks, linksToCreate, linksToRemove, both);
    toRemove.insert(linksToRemove.begin(), linksToRemove.end());
    for (const path& p : both) {
      if (current.links.at(p).compare(target.links.at(p)) != 0) {
        toRemove.insert(p);
        linksToCreate.insert(p);
      }
    }
  }

  toRemove.insert(current.unexpected.begin(), current.unexpected.end());

  std::set<path, brelin::filesystem::longest_path_first> dirsToRemove;
  for (const path& d : current.directories) {
    if (target.directories.count(d) == 0) dirsToRemove.insert(d);
  }
  std::set<path, brelin::filesystem::shortest_path_first> dirsToCreate;
  for (const path& d : target.directories) {
    if (current.directories.count(d) == 0) dirsToCreate.insert(d);
  }

  auto& ops = solution.operations;
  for (const path& p : toRemove) ops.push_back({update_operation::DeleteFile, {}, p, false});
  for (const path& d : dirsToRemove) ops.push_back({update_operation::Rmdir, {}, d, false});
  for (const path& d : dirsToCreate) ops.push_back({update_operation::Mkdir, {}, d, false});

  std::unordered_map<std::string_view, CompressionType> handled;
  for (const path& p : toCreate) {
    const file_entry& e = target.files.at(p);
    auto known = handled.find(e.sha1);
    if (known == handled.end()) {
      CompressionType compression = CompressionType::Raw;
      if (const auto sources = target.sources.find(e.sha1); sources != target.sources.end()) {
        for (const source_entry& s : sources->second) {
          if (s.kind != source_entry::download) continue;
          solution.downloads.emplace_back(e, s, stagingFolder / e.sha1);
          compression = s.compression;
          break;
        }
      }
      known = handled.emplace(e.sha1, compression).first;
    }
    const auto type = known->second == CompressionType::Lzma ? update_operation::Decompress : update_operation::CopyFile;
    ops.push_back({type, stagingFolder / e.sha1, p, e.executable});
  }

  for (const path& p : linksToCreate) ops.push_back({update_operation::Mklink, p, target.links.at(p), false});
  for (const path& p : permissionChanges) {
    ops.push_back({update_operation::SetPermissions, {}, p, target.files.at(p).executable});
  }
  return solution;
}

}  // namespace tessel
