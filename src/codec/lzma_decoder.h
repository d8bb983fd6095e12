// Incremental decoding of LZMA-alone streams (13-byte header, then LZMA data). Compressed
// bytes are pushed in as they arrive; decoded bytes go to the sink in chunks of at most
// 64 KiB through one buffer inside the object. A stream is accepted only when it ends with
// an end marker. Failures are written to standard error and return the object to its
// initial state. One object belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "codec/lzma_alone_header.h"

class LZMADecoder {
 public:
  static constexpr std::size_t outputSize = 0x10000;
  static constexpr std::size_t headerSize = LzmaAloneHeader::size;

  // The sink returns true to go on.
  explicit LZMADecoder(std::function<bool(std::string_view)> sink);
  ~LZMADecoder();
  LZMADecoder(const LZMADecoder&) = delete;
  LZMADecoder& operator=(const LZMADecoder&) = delete;

  // True when all went well, also when more input is needed; false when decoding failed.
  bool write(std::string_view data) { return write(data.data(), data.size()); }
  bool write(const char* data, unsigned long size);
  // True only when the stream ended properly; call once after the last piece.
  bool finish();
  void fail();
  // Back to the initial state, to decode a stream again from its first byte.
  void reset();

 private:
  bool failureTail();
  void release();

  struct State;  // the SDK's decoder record
  std::function<bool(std::string_view)> sink_;
  std::unique_ptr<unsigned char[]> output_;
  unsigned char header_[headerSize] = {};
  std::uint64_t consumed_ = 0;
  std::uint64_t remaining_ = 0;
  bool sizeKnown_ = false;
  std::unique_ptr<State> state_;
  bool initialized_ = false;
  int status_ = 0;
};
