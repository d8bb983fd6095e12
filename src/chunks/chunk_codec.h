// One chunk compressed on its own as one Zstandard frame, so that any chunk of a chunked
// copy decodes without the others. Any thread may call; each call uses its own context.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chunks {

// The level the publisher compresses with: the highest before the "ultra" levels, whose
// windows exceed any chunk. Each chunk is compressed once and decoded by every player.
inline constexpr int publishLevel = 19;

// The largest frame a chunk of at most `length` bytes compresses to.
std::size_t packedBound(std::size_t length);

// Empty on failure (out of memory).
std::optional<std::string> compressChunk(std::string_view chunk, int level);

// Decodes one whole frame of exactly `length` bytes into `out`; false for anything else
// (a damaged frame, another length, bytes after the frame).
bool decompressChunk(std::string_view packed, std::size_t length, std::string& out);
// The same into `length` bytes at `out`, which the caller provides.
bool decompressChunk(std::string_view packed, char* out, std::size_t length);

}  // namespace chunks
