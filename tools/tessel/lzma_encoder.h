// LZMA-alone encoding with the LZMA SDK's encoder, for the publisher: a 13-byte header
// (properties, dictionary size, uncompressed size) and the compressed data, ending with an
// end marker so that the launcher's decoder accepts it.
#pragma once

#include <string>

namespace lzma_alone {

struct Options {
  bool knownSize = true;  // false writes the unknown-size marker
  bool endMarker = true;
  int level = 6;
};

// Empty on failure (out of memory).
std::string encode(const std::string& data, Options options = {});

}  // namespace lzma_alone
