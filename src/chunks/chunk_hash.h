// The hash that names a chunk: BLAKE2b with a 16-byte digest (libsodium's generic hash at
// its shortest). It finds the chunks an installed file shares with a new content and names
// the damaged chunk of a rebuild that fails; 128 bits leave no second preimage within reach.
// Fetched chunks are covered by the SHA-1 every rebuilt file is checked by. Short, because
// every player fetches one per chunk. Any thread may call.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace chunks {

using ChunkHash = std::array<unsigned char, 16>;

ChunkHash hashChunk(std::string_view bytes);
ChunkHash hashChunk(const unsigned char* data, std::size_t size);

struct ChunkHashHasher {
  std::size_t operator()(const ChunkHash& h) const {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h[i];
    return v;
  }
};

}  // namespace chunks
