// A binary patch is a newer version of a file (the target) written as one zstd frame that
// refers to an older version (the base): zstd's prefix mode with long-distance matching and
// a window that covers base and target, so any byte of the base can be copied to any place
// of the target. The frame states the target's size and carries zstd's checksum. The
// publisher makes patches; the launcher applies them (patch_decoder.h). Values in memory;
// any thread may call; each call uses a context of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace patches {

// The level patches are made at. Each patch is made once by the publisher and fetched by
// every player who has its base, so size comes first: the highest level below zstd's
// "ultra" ones, whose larger tables the publisher could not run beside its other encoders.
inline constexpr int patchLevel = 19;

// The largest window zstd decodes on 64-bit systems: base and target together must fit it.
inline constexpr unsigned maxWindowLog = 31;

// The window of a patch from a base of `baseSize` to a target of `targetSize` bytes: the
// smallest power of two that holds both (at least 1 KiB), or 0 when none zstd allows does.
unsigned windowLogFor(std::uint64_t baseSize, std::uint64_t targetSize);

// What a compressor for such a patch holds besides base and target, which it reads in place.
std::uint64_t compressorMemory(std::uint64_t baseSize, std::uint64_t targetSize, int level = patchLevel);

enum class MakeResult {
  Made,
  NotSmaller,   // the patch would take `limit` bytes or more
  TooLarge,     // base and target together exceed the largest window
  OutOfMemory,  // or any other failure of the compressor
};

struct Patch {
  MakeResult result = MakeResult::NotSmaller;
  std::string bytes;  // when Made
};

// The patch from `base` to `target`, when it is smaller than `limit` bytes. The bytes
// depend only on base, target, level and the zstd release, so a patch made again is the
// same file.
Patch makePatch(std::string_view base, std::string_view target, std::uint64_t limit, int level = patchLevel);

}  // namespace patches
