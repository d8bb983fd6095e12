// What an update records with the files it installs (the component's version file, say),
// written by its caller's functions: into the new tree, so that it changes in the same
// exchange as the files, or into the installed folder when nothing else changes. The files
// it names are the record's, never taken for files a release removes.
#pragma once

#include <functional>
#include <vector>

#include "fs/filesystem.h"

namespace engine {

struct InstallRecord {
  std::vector<brelin::filesystem::path> files;  // relative to the folder, the first named in the log
  // Whether `folder` holds the record already.
  std::function<bool(const brelin::filesystem::path& folder)> current;
  // Writes it into `folder`; false when it could not (the reason is logged).
  std::function<bool(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder)> write;
};

}  // namespace engine
