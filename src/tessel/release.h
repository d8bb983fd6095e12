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
                                                        const brelin::filesystem::path& cacheFile,
                                                        std::error_code& ec);
  static release fromTesselManifest(const ReleaseManifest& manifest);
  static release fromTesselManifestContents(const std::string& text);
  static release fromTesselManifestFile(brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                                        std::error_code& ec);
};

// True for exactly 40 hexadecimal digits: the form that may name a staged file.
bool isSha1Text(std::string_view text);

}  // namespace tessel
