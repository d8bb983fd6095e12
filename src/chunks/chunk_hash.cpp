#include "chunks/chunk_hash.h"

#include <sodium.h>

namespace chunks {

ChunkHash hashChunk(const unsigned char* data, std::size_t size) {
  // Chooses the fastest implementation for this processor, once.
  [[maybe_unused]] static const int initialised = sodium_init();
  ChunkHash h;
  crypto_generichash(h.data(), h.size(), data, size, nullptr, 0);
  return h;
}

ChunkHash hashChunk(std::string_view bytes) {
  return hashChunk(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace chunks
