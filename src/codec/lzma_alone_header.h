// The 13-byte header of an LZMA-alone stream: properties byte, dictionary size (4 bytes) and
// uncompressed size (8 bytes, all ones when unknown), little-endian. One parser for every
// reader of the format: the decoder, the decoders' memory planning and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct LzmaAloneHeader {
  static constexpr std::size_t size = 13;
  static constexpr std::uint64_t unknownSize = ~std::uint64_t{0};

  std::uint8_t properties = 0;
  std::uint32_t dictionary = 0;
  std::uint64_t uncompressedSize = unknownSize;

  bool sizeKnown() const { return uncompressedSize != unknownSize; }
  // The dictionary a decoder needs: never larger than the whole output of a stream of known size.
  std::uint64_t dictionaryNeeded() const;

  // None when fewer than 13 bytes are given; bytes after the header are ignored.
  static std::optional<LzmaAloneHeader> parse(std::string_view bytes);
};
