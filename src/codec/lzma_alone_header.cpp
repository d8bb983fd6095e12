/*
 * Decodes the fixed-size header field by field from its byte offsets, and caps the dictionary by
 * the output size.
 */
#include "codec/lzma_alone_header.h"

#include <algorithm>

namespace {

// The lowest byte comes first: 00 00 80 00 gives 0x800000. The caller checks the range.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

}  // namespace

std::uint64_t LzmaAloneHeader::dictionaryNeeded() const {
  // A dictionary of 8 MiB with 1000 bytes of output gives 1000.
  return sizeKnown() ? std::min<std::uint64_t>(dictionary, uncompressedSize) : dictionary;
}

std::optional<LzmaAloneHeader> LzmaAloneHeader::parse(std::string_view bytes) {
  if (bytes.size() < size) return std::nullopt;
  LzmaAloneHeader header;
  header.properties = static_cast<std::uint8_t>(bytes[0]);
  header.dictionary = static_cast<std::uint32_t>(littleEndian(bytes, 1, 4));
  header.uncompressedSize = littleEndian(bytes, 5, 8);
  return header;
}
