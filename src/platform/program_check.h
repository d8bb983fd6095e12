// Whether a program of the bundle can run as a part of this build. The checks on the file
// read only its details and its first bytes; asking a program for its build runs it with
// "--version" and reads a bounded answer for a few seconds at most.
#pragma once

#include <optional>
#include <string>

#include "fs/filesystem.h"

namespace brelin::platform {

// Why the program at `p` cannot run here, in a few words, or nothing when it can: it is
// missing, no regular file, empty, not executable, or not a program for this machine (its
// header is not of the kind the running program's is).
std::optional<std::string> programProblem(const filesystem::base_filesystem& fs, const filesystem::path& p);
// The build the program says it is of, the second word of the first line it prints for
// "--version" ("nativeUpdater 795"); nothing when it cannot be run or does not answer so.
std::optional<std::string> programBuild(const filesystem::path& p);

}  // namespace brelin::platform
