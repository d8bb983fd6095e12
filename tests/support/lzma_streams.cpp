#include "lzma_streams.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

extern "C" {
#include <LzmaEnc.h>
}

namespace testsupport {
namespace {
void* allocate(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void release(void*, void* address) { std::free(address); }
ISzAlloc allocator{allocate, release};
}  // namespace

std::string lzmaAlone(const std::string& data, LzmaOptions options) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = options.level;
  props.dictSize = 1 << 20;
  std::string out(13 + data.size() + data.size() / 2 + 4096, '\0');
  SizeT destLen = out.size() - 13;
  SizeT propsSize = LZMA_PROPS_SIZE;
  auto* dest = reinterpret_cast<Byte*>(out.data());
  const SRes result = LzmaEncode(dest + 13, &destLen, reinterpret_cast<const Byte*>(data.data()), data.size(), &props,
                                 dest, &propsSize, options.endMarker ? 1 : 0, nullptr, &allocator, &allocator);
  if (result != SZ_OK || propsSize != LZMA_PROPS_SIZE) throw std::runtime_error("LzmaEncode failed");
  const unsigned long long size = options.knownSize ? data.size() : ~0ULL;
  for (int i = 0; i < 8; ++i) out[5 + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  out.resize(13 + destLen);
  return out;
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

}  // namespace testsupport
