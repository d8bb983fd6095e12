// Whether an update fits on the disk before it writes: the bytes it will add, counted in
// whole blocks, against the space available to the user on the filesystem that receives
// them. A refusal is logged as "Not enough disk space to update <folder>: N MB needed,
// M MB free"; a filesystem that cannot tell its space does not stop the update.
#pragma once

#include <cstdint>

#include "fs/filesystem.h"

namespace engine {

// `size` bytes of one file as the disk holds them.
std::uint64_t onDisk(std::uint64_t size);

// `available`, when given, receives the bytes free for the user when there are too few.
bool enoughSpace(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& where,
                 std::uint64_t bytes, const brelin::filesystem::path& folder, std::uint64_t* available = nullptr);

}  // namespace engine
