// Content-defined chunking: cut points chosen by a rolling gear hash of the bytes around
// them, so that an insertion or deletion moves only the cut points near it and the chunks
// before and after it keep their bytes. FastCDC-style normalised chunking: a stricter mask
// before the average size and a looser one after it keep chunk sizes close to the average,
// between a minimum and a maximum. Pure functions; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chunks {

struct ChunkingParameters {
  std::uint32_t minimum = 0;
  std::uint32_t average = 0;  // a power of two
  std::uint32_t maximum = 0;

  bool operator==(const ChunkingParameters&) const = default;
};

// What the publisher uses. 16 KiB on average: a change of a few bytes costs about one chunk
// around it, and the index stays near 0.15 % of the content (24 bytes per chunk), which
// every update of the file fetches whole; smaller chunks fetch fewer bytes of a change but
// compress worse, which a fresh install from the chunked copy pays (the sizes compared in
// bench/README.md). The bounds (a quarter, four times) keep the chunks of binary files
// within a factor of four of the average.
inline constexpr ChunkingParameters defaultParameters{4u << 10, 16u << 10, 64u << 10};

// The parameters an index may carry: an average that is a power of two from 4 KiB to
// 1 MiB, a minimum of a quarter of it and a maximum of four times it. Anything else is
// refused, so that a reader never chunks with sizes it cannot bound.
std::optional<ChunkingParameters> parametersForAverage(std::uint32_t average);
bool acceptable(const ChunkingParameters& parameters);

// The length of the chunk that starts at `data`: a content-defined cut within the first
// `size` bytes, or `size` itself when no cut is found and fewer than `maximum` bytes are
// left (the caller passes at least `maximum` bytes unless the content ends sooner).
// REQUIRES: acceptable(parameters), size > 0.
std::size_t nextCut(const unsigned char* data, std::size_t size, const ChunkingParameters& parameters);

}  // namespace chunks
