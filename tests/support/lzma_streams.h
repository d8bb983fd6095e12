// LZMA-alone streams made at test time with the LZMA SDK's encoder: a 13-byte header
// (properties, dictionary size, uncompressed size or the unknown-size marker) and the data.
#pragma once

#include <string>

namespace testsupport {

struct LzmaOptions {
  bool knownSize = true;
  bool endMarker = true;
  int level = 5;
  unsigned dictionary = 0;  // 0: the smallest power of two from 64 KiB that holds the data
};

std::string lzmaAlone(const std::string& data, LzmaOptions options = {});

// Bytes that compress poorly and are the same on every run.
std::string pseudoRandomBytes(std::size_t size, unsigned seed);

}  // namespace testsupport
