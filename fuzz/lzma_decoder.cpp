// LZMA-alone streams fed in pieces whose sizes the input chooses; the decoder never hands
// on more than the header's stated size, and the check of a decoded content never lets
// more than the file's size through.
#include <cstdlib>
#include <iostream>

#include "codec/lzma_decoder.h"
#include "engine/content_check.h"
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
  const std::uint64_t fileSize = data[0] * 4099u;
  engine::ContentCheck check(engine::ExpectedContent{std::string(40, '0'), fileSize});
  std::uint64_t accepted = 0;
  LZMADecoder decoder([&](std::string_view chunk) {
    if (chunk.size() > LZMADecoder::outputSize) std::abort();
    total += chunk.size();
    if (stated != LzmaAloneHeader::unknownSize && total > stated) std::abort();
    if (!check.add(chunk)) return false;
    accepted += chunk.size();
    if (accepted > fileSize) std::abort();
    return total < (64u << 20);  // bounded output for the fuzzer's memory
  });
  std::cerr.setstate(std::ios::badbit);  // the decoder reports each failure there
  for (std::size_t at = 0; at < length; at += piece) {
    if (!decoder.write(stream + at, std::min(piece, length - at))) break;
  }
  if (decoder.finish() && !check.finish()) std::abort();  // its SHA-1 cannot be forty zeros
  std::cerr.clear();
  return 0;
}
