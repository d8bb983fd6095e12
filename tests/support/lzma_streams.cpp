/*
 * Wraps the LZMA encoder so that a failure throws, and makes repeatable noise as test data.
 */
#include "lzma_streams.h"

#include <random>
#include <stdexcept>

#include "lzma_encoder.h"

namespace testsupport {

std::string lzmaAlone(const std::string& data, LzmaOptions options) {
  std::string out = lzma_alone::encode(data, {options.knownSize, options.endMarker, options.level, options.dictionary});
  // A stream has a header even for empty data, so an empty result can only mean failure.
  if (out.empty()) throw std::runtime_error("LZMA encoding failed");
  return out;
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  // The standard fixes this engine's sequence, so a seed gives the same bytes on any platform.
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

}  // namespace testsupport
