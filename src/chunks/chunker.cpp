#include "chunks/chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace chunks {
namespace {

// The gear table: 256 fixed 64-bit values from splitmix64. Part of the format: an index
// made with another table would not match what a reader cuts.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x42'6c'6f'63'6b'76'61'6cull;
  for (std::uint64_t& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> gear = makeGear();

// A cut is where the top `bits` bits of the hash are zero: the top bits depend on the last
// 64 bytes, the lower ones on fewer.
constexpr std::uint64_t topMask(unsigned bits) { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

}  // namespace

std::optional<ChunkingParameters> parametersForAverage(std::uint32_t average) {
  const ChunkingParameters p{average / 4, average, average * 4};
  if (!acceptable(p)) return std::nullopt;
  return p;
}

bool acceptable(const ChunkingParameters& p) {
  return std::has_single_bit(p.average) && p.average >= (4u << 10) && p.average <= (1u << 20) &&
         p.minimum == p.average / 4 && p.maximum == p.average * 4;
}

std::size_t nextCut(const unsigned char* data, std::size_t size, const ChunkingParameters& p) {
  if (size <= p.minimum) return size;
  const std::size_t end = std::min<std::size_t>(size, p.maximum);
  const std::size_t normal = std::min<std::size_t>(end, p.average);
  const unsigned bits = static_cast<unsigned>(std::countr_zero(p.average));
  const std::uint64_t strict = topMask(bits + 2);
  const std::uint64_t loose = topMask(bits - 2);
  // The hash starts 64 bytes before the minimum, so that whether a position is a cut
  // depends only on the bytes before it, never on where the chunk began.
  std::size_t i = p.minimum - 64;
  std::uint64_t h = 0;
  for (; i < p.minimum; ++i) h = (h << 1) + gear[data[i]];
  for (; i < normal; ++i) {
    h = (h << 1) + gear[data[i]];
    if ((h & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + gear[data[i]];
    if ((h & loose) == 0) return i + 1;
  }
  return end;
}

}  // namespace chunks
