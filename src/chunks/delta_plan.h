// Which chunks of a new content an installed file already holds, and which byte ranges of
// the chunked copy must be fetched for the rest. A pure function of the index and the
// installed file's chunks; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chunks/chunk_index.h"
#include "chunks/file_chunks.h"

namespace chunks {

// One request: the chunks [first, last] of the index, the bytes [begin, end) of the copy.
struct FetchRange {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct DeltaPlan {
  // Per chunk of the index: where the installed file holds its bytes, or none.
  std::vector<std::optional<std::uint64_t>> local;
  std::vector<FetchRange> ranges;
  std::uint64_t fetchBytes = 0;  // the sum of the ranges
};

// Missing chunks next to each other are fetched in one range, and so are two runs with at
// most `gap` packed bytes of present chunks between them: one request costs about as much
// as that in headers and a round trip.
inline constexpr std::uint64_t defaultMergeGap = 2048;

DeltaPlan planDelta(const ChunkIndex& index, const std::vector<LocalChunk>& installed,
                    std::uint64_t gap = defaultMergeGap);

}  // namespace chunks
