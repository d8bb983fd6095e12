// The chunk index of one content: how its chunked copy (blobs/<sha1>.zchunks) is laid out.
// Binary, little-endian, versioned:
//   "BVZCHUNK"  u32 version (1)  u32 minimum  u32 average  u32 maximum
//   u64 content size  u64 object size  u32 chunk count  20 bytes content SHA-1
//   per chunk: u32 length  u32 packed length  16 bytes BLAKE2b-128 of the chunk's bytes
//   16 bytes BLAKE2b-128 of everything before
// Offsets are the running sums of the lengths: in the content and in the object, where the
// packed chunks (one Zstandard frame each) lie back to back. The parser refuses anything
// odd: another magic or version, parameters outside the bounds a reader accepts, lengths
// that do not add up, a chunk shorter than the minimum (but the last) or longer than the
// maximum, a frame larger than its chunk could need, a damaged digest, trailing bytes.
// Values; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk_hash.h"
#include "chunks/chunker.h"

namespace chunks {

struct IndexedChunk {
  std::uint64_t offset = 0;  // in the content
  std::uint32_t length = 0;
  std::uint64_t packedOffset = 0;  // in the chunked copy
  std::uint32_t packedLength = 0;
  ChunkHash hash{};
};

struct ChunkIndex {
  ChunkingParameters parameters;
  std::uint64_t contentSize = 0;
  std::uint64_t objectSize = 0;
  std::string contentSha1;  // 40 lower-case hexadecimal digits
  std::vector<IndexedChunk> chunks;
};

inline constexpr std::uint32_t indexVersion = 1;
inline constexpr std::size_t indexHeaderSize = 64;
inline constexpr std::size_t indexEntrySize = 24;
inline constexpr std::size_t indexTrailerSize = 16;

// The largest index a content of `contentSize` bytes can have, for bounding its download.
std::uint64_t indexSizeLimit(std::uint64_t contentSize);

// REQUIRES: offsets that are the running sums of the lengths, a SHA-1 of 40 hex digits.
std::string serializeIndex(const ChunkIndex& index);

// The index, or none with the reason in `error`. When `expectedSha1` and `expectedSize`
// are given, the index must describe that content.
std::optional<ChunkIndex> parseIndex(std::string_view bytes, std::string& error, std::string_view expectedSha1 = {},
                                     std::optional<std::uint64_t> expectedSize = std::nullopt);

// Where the chunked copy and the index of a content lie, derived from the URL (or tree
// path) of its raw copy.
inline std::string chunkedCopyOf(const std::string& raw) { return raw + ".zchunks"; }
inline std::string indexOf(const std::string& raw) { return raw + ".zchunks.index"; }

// Contents smaller than this get no chunked copy: their index and the requests would cost
// more than they could save.
inline constexpr std::uint64_t chunkedThreshold = 256u << 10;

}  // namespace chunks
