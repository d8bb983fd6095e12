// The release model: one component folder's files, folders and links, either as a release
// manifest describes it or as it is found on disk. A plain value, built once and then read.
// A release that met anything it could not represent (or anything that could reach outside
// its folder) is not valid and is never used to update.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "fs/filesystem.h"
#include "tessel/manifests.h"
#include "tessel/source_table.h"

namespace tessel {

struct file_entry {
  std::string sha1;
  bool executable = false;
  std::uint64_t size = 0;
};

using path_set = std::set<brelin::filesystem::path, brelin::filesystem::fast_path_compare>;
template <typename V>
using path_map = std::map<brelin::filesystem::path, V, brelin::filesystem::fast_path_compare>;

struct release {
  source_table sources;  // by content SHA-1
  bool valid = false;
  path_set directories;  // every folder, including the component folder itself (the empty path)
  path_map<file_entry> files;
  path_map<brelin::filesystem::path> links;  // targets as written, not resolved
  // Found by an inspection: entries that are neither file, folder nor link (pipes, sockets,
  // devices). An update removes them, without opening them.
  path_set unexpected;

  static release fromInspectedFolder(brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder,
                                     std::error_code& ec);
  static release fromInspectedFolderWithPersistentCache(brelin::filesystem::base_filesystem& fs,
                                                        const brelin::filesystem::path& folder,
                                                        const brelin::filesystem::path& cacheFile, std::error_code& ec);
  static release fromTesselManifest(const ReleaseManifest& manifest);
  static release fromTesselManifestContents(const std::string& text);
  static release fromTesselManifestFile(brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                                        std::error_code& ec);
};

// What a release manifest may name, beyond which it is refused as a whole. A name longer than
// Linux allows one (NAME_MAX) could never be made. A path is addressed below the component's
// folder (and its new version's, "<folder>.new-<id>"), so it leaves half of what Linux lets a
// system call name (PATH_MAX, 4096 bytes) to that folder; the longest path of a JDK has some
// 80 bytes. Linux bounds depth only through the length (a path of 4096 bytes holds 2048
// names); a JDK is at most eight folders deep, and 64 leaves room for any real tree while an
// update's work on folders stays small. A release has no more folders than it may have
// entries (a million): each entry may bring up to 64 folders of its own.
inline constexpr std::size_t maxNameBytes = 255;
inline constexpr std::size_t maxPathBytes = 2048;
inline constexpr std::size_t maxPathDepth = 64;
inline constexpr std::size_t maxFolders = 1'000'000;

// True for exactly 40 hexadecimal digits: the form that may name a staged file.
bool isSha1Text(std::string_view text);

}  // namespace tessel
