#include "lzma_encoder.h"

#include <cstdlib>

extern "C" {
#include <LzmaEnc.h>
}

namespace lzma_alone {
namespace {
void* allocate(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void release(void*, void* address) { std::free(address); }
ISzAlloc allocator{allocate, release};
}  // namespace

std::string encode(const std::string& data, Options options) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = options.level;
  // A dictionary no larger than the data: memory use stays proportional to the file.
  props.dictSize = 1u << 16;
  while (props.dictSize < data.size() && props.dictSize < (1u << 24)) props.dictSize <<= 1;
  std::string out(13 + data.size() + data.size() / 3 + 4096, '\0');
  SizeT destLen = out.size() - 13;
  SizeT propsSize = LZMA_PROPS_SIZE;
  auto* dest = reinterpret_cast<Byte*>(out.data());
  if (LzmaEncode(dest + 13, &destLen, reinterpret_cast<const Byte*>(data.data()), data.size(), &props, dest, &propsSize,
                 options.endMarker ? 1 : 0, nullptr, &allocator, &allocator) != SZ_OK ||
      propsSize != LZMA_PROPS_SIZE) {
    return {};
  }
  const unsigned long long size = options.knownSize ? data.size() : ~0ULL;
  for (int i = 0; i < 8; ++i) out[5 + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  out.resize(13 + destLen);
  return out;
}

}  // namespace lzma_alone
