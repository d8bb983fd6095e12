// Files that hold a signing key, through the filesystem seam. A new one is created only where
// nothing is (never through a link) and is readable by its owner alone from its first byte
// on; reading one is bounded, never waits on a pipe or a device, and never quotes what the
// file holds. Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fs/filesystem.h"

namespace publisher {

// Creates `file` with mode 0600 and writes `bytes`, on the disk before this returns. An
// existing file or link at `file` is an error and stays as it was; on any failure nothing is
// left.
bool writeNewSecretFile(const brelin::filesystem::base_filesystem& filesystem, const brelin::filesystem::path& file,
                        std::string_view bytes, std::string& error);

// The whole file, of at most `limit` bytes. `warning` is set when other users may read it.
std::optional<std::string> readSecretFile(const brelin::filesystem::base_filesystem& filesystem,
                                          const brelin::filesystem::path& file, std::size_t limit, std::string& error,
                                          std::string& warning);

}  // namespace publisher
