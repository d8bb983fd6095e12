#include "lzma_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <LzmaEnc.h>
}

namespace lzma_alone {
namespace {

void* allocate(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void release(void*, void* address) { std::free(address); }
ISzAlloc allocator{allocate, release};

constexpr std::uint32_t smallestDictionary = 1u << 16;

// The SDK's stream interfaces, each with the callback it calls back into.
struct InStream {
  ISeqInStream vtable;
  const Reader* read;
  bool failed = false;
};
struct OutStream {
  ISeqOutStream vtable;
  const Writer* write;
  bool failed = false;
};

SRes readInput(void* p, void* buffer, size_t* size) {
  auto* in = static_cast<InStream*>(p);
  std::size_t got = 0;
  if (!(*in->read)(static_cast<char*>(buffer), *size, got) || got > *size) {
    in->failed = true;
    *size = 0;
    return SZ_ERROR_READ;
  }
  *size = got;
  return SZ_OK;
}

size_t writeOutput(void* p, const void* data, size_t size) {
  auto* out = static_cast<OutStream*>(p);
  if (out->failed || !(*out->write)(static_cast<const char*>(data), size)) {
    out->failed = true;
    return 0;
  }
  return size;
}

struct Encoder {
  CLzmaEncHandle handle = LzmaEnc_Create(&allocator);
  ~Encoder() {
    if (handle != nullptr) LzmaEnc_Destroy(handle, &allocator, &allocator);
  }
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

}  // namespace

std::uint32_t dictionaryFor(std::uint64_t size, std::uint32_t largest) {
  std::uint32_t dictionary = smallestDictionary;
  while (dictionary < size / 4 && dictionary < largest) dictionary <<= 1;
  return dictionary;
}

std::uint64_t memoryFor(std::uint32_t dictionary) {
  // Binary-tree match finder with 4-byte hashing: two links per window position, a hash
  // table of half the dictionary's size (four bytes an entry), a window of one and a half
  // dictionaries; then the encoder's fixed state and the stream buffers.
  const std::uint64_t d = dictionary;
  return 8 * d + 2 * d + d + d / 2 + (2u << 20);
}

Result encodeStream(const Reader& read, const Writer& write, std::uint64_t size, std::uint32_t dictionary) {
  Encoder encoder;
  if (encoder.handle == nullptr) return Result::OutOfMemory;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 6;
  props.dictSize = dictionary;
  props.writeEndMark = 1;
  props.numThreads = 1;
  props.reduceSize = size < 0xFFFFFFFFu ? static_cast<UInt32>(size) : 0xFFFFFFFFu;
  if (LzmaEnc_SetProps(encoder.handle, &props) != SZ_OK) return Result::OutOfMemory;

  unsigned char header[13];
  SizeT propsSize = LZMA_PROPS_SIZE;
  if (LzmaEnc_WriteProperties(encoder.handle, header, &propsSize) != SZ_OK || propsSize != LZMA_PROPS_SIZE) {
    return Result::OutOfMemory;
  }
  // A known size would let the launcher's decoder stop at the last byte of content and leave
  // the end marker unread when it arrives in the same piece, which it then refuses.
  std::fill(header + 5, header + 13, 0xFF);
  if (!write(reinterpret_cast<const char*>(header), sizeof header)) return Result::WriteFailed;

  InStream in{{readInput}, &read};
  OutStream out{{writeOutput}, &write};
  const SRes result = LzmaEnc_Encode(encoder.handle, &out.vtable, &in.vtable, nullptr, &allocator, &allocator);
  if (in.failed) return Result::ReadFailed;
  if (out.failed) return Result::WriteFailed;
  return result == SZ_OK ? Result::Ok : Result::OutOfMemory;
}

std::string encode(const std::string& data, Options options) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = options.level;
  props.dictSize = 1u << 16;
  while (props.dictSize < data.size() && props.dictSize < (1u << 24)) props.dictSize <<= 1;
  if (options.dictionary != 0) props.dictSize = options.dictionary;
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
