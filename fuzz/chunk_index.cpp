// A chunk index as a server may send it: accepted only when everything in it adds up.
#include <cstdlib>
#include <string_view>

#include "chunks/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto index = chunks::parseIndex(bytes, error);
  if (!index) {
    if (error.empty()) std::abort();
    return 0;
  }
  // What the updater relies on: chunks that tile the content and the copy, within bounds,
  // and an index no larger than the bound its download is read with.
  std::uint64_t offset = 0;
  std::uint64_t packed = 0;
  for (const chunks::IndexedChunk& c : index->chunks) {
    if (c.offset != offset || c.packedOffset != packed || c.length == 0 || c.length > index->parameters.maximum) {
      std::abort();
    }
    offset += c.length;
    packed += c.packedLength;
  }
  if (offset != index->contentSize || packed != index->objectSize) std::abort();
  if (size > chunks::indexSizeLimit(index->contentSize)) std::abort();
  // What is read back is what was written.
  if (chunks::serializeIndex(*index) != bytes) std::abort();
  return 0;
}
