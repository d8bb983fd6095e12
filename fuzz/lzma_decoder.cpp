// LZMA-alone streams fed in pieces whose sizes the input chooses; the decoder never hands
// on more than the header's stated size.
#include <cstdlib>
#include <iostream>

#include "codec/lzma_decoder.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the piece size; the rest is the stream.
  const std::size_t piece = 1 + data[0] * 37u;
  const auto* stream = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  const auto header = LzmaAloneHeader::parse(std::string_view(stream, length));
  const std::uint64_t stated = header ? header->uncompressedSize : LzmaAloneHeader::unknownSize;
  std::uint64_t total = 0;
  LZMADecoder decoder([&](std::string_view chunk) {
    if (chunk.size() > LZMADecoder::outputSize) std::abort();
    total += chunk.size();
    if (stated != LzmaAloneHeader::unknownSize && total > stated) std::abort();
    return total < (64u << 20);  // bounded output for the fuzzer's memory
  });
  std::cerr.setstate(std::ios::badbit);  // the decoder reports each failure there
  for (std::size_t at = 0; at < length; at += piece) {
    if (!decoder.write(stream + at, std::min(piece, length - at))) break;
  }
  decoder.finish();
  std::cerr.clear();
  return 0;
}
