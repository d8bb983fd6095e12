// The staging folder of an update is the player's alone: made with mode 0700, checked after
// it is made (not a link, owned by the effective user, writable by nobody else), inside a
// folder that nobody else may rearrange (owned by the user or root, and writable by others
// only when sticky, as /tmp is). A folder that belongs to someone else is never used: a
// per-user sibling named "<folder>-<uid>" is, and the log says why.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "fs/filesystem.h"

namespace engine {

// The folder to stage in for `wanted` (made when missing), or none with the reason in `ec`;
// `refusal`, when given, then names the folder that is not safe to use and why ("/tmp/x
// belongs to user 1001"), or stays empty when the failure was an error of the disk.
std::optional<brelin::filesystem::path> privateStagingFolder(const brelin::filesystem::base_filesystem& fs,
                                                             const brelin::filesystem::path& wanted,
                                                             std::error_code& ec, std::string* refusal = nullptr);

}  // namespace engine
