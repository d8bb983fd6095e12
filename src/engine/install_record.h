// What an update records with the files it installs (the component's version file, say),
// written by its caller's functions: into the new tree, so that it changes in the same
// exchange as the files, or into the installed folder when nothing else changes. The files
// it names are the record's, never taken for files a release removes.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/filesystem.h"

namespace engine {

struct InstallRecord {
  std::vector<brelin::filesystem::path> files;  // relative to the folder, the first named in the log
  // Whether `folder` holds the record already.
  std::function<bool(const brelin::filesystem::path& folder)> current;
  // Writes it into `folder`, each file on the disk before it names what it records; false
  // when it could not (the reason is logged, and in `ec`).
  std::function<bool(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder,
                     std::error_code& ec)>
      write;
  // What each of `files` holds once written (empty: not known), so that the SHA-1 cache may
  // vouch for them and the next inspection need not read them.
  std::vector<std::string> contents;
};

}  // namespace engine
