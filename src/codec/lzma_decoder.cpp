#include "codec/lzma_decoder.h"

#include "codec/lzma_alone_header.h"

#include <cstdlib>
#include <iostream>

extern "C" {
#include <LzmaDec.h>
}

namespace {

void* allocate(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void release(void*, void* address) { std::free(address); }
ISzAlloc allocator{allocate, release};

// The dictionary is allocated at the size the header names, so a hostile header could ask
// for gigabytes. A dictionary never needs to be larger than the whole output; for a stream
// of unknown size the largest one the xz and LZMA SDK encoders make (64 MiB) is the limit.
constexpr std::uint64_t maxDictionary = 64u << 20;
constexpr std::uint64_t minDictionary = 4096;

}  // namespace

struct LZMADecoder::State {
  CLzmaDec decoder;
  State() { LzmaDec_Construct(&decoder); }
};

LZMADecoder::LZMADecoder(std::function<bool(std::string_view)> sink)
    : sink_(std::move(sink)), state_(std::make_unique<State>()) {}

LZMADecoder::~LZMADecoder() { release(); }

void LZMADecoder::release() {
  if (initialized_) LzmaDec_Free(&state_->decoder, &allocator);
  initialized_ = false;
}

void LZMADecoder::reset() {
  release();
  consumed_ = 0;
  remaining_ = 0;
  sizeKnown_ = false;
  status_ = 0;
}

void LZMADecoder::fail() {
  std::cerr << "UnLZMA failed: resetting state.\n" << std::flush;
  reset();
}

bool LZMADecoder::failureTail() {
  fail();
  return false;
}

bool LZMADecoder::write(const char* data, unsigned long size) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  if (consumed_ < headerSize) {
    const std::size_t take = std::min<std::size_t>(headerSize - consumed_, size);
    std::copy(in, in + take, header_ + consumed_);
    consumed_ += take;
    in += take;
    size -= take;
    if (consumed_ < headerSize) return true;

    const LzmaAloneHeader header =
        *LzmaAloneHeader::parse(std::string_view(reinterpret_cast<const char*>(header_), headerSize));
    remaining_ = header.uncompressedSize;
    sizeKnown_ = header.sizeKnown();
    std::uint64_t dictionary = header.dictionaryNeeded();
    if (dictionary < header.dictionary) dictionary = std::max<std::uint64_t>(dictionary, minDictionary);
    if (dictionary > maxDictionary) {
      std::cerr << "LZMA dictionary of " << dictionary << " bytes is larger than the " << maxDictionary
                << " this decoder accepts\n";
      return failureTail();
    }
    unsigned char props[LZMA_PROPS_SIZE] = {header.properties};
    for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<unsigned char>(dictionary >> (8 * i));
    const SRes allocated = LzmaDec_Allocate(&state_->decoder, props, LZMA_PROPS_SIZE, &allocator);
    if (allocated != SZ_OK) {
      if (allocated == SZ_ERROR_UNSUPPORTED) std::cerr << "Unsupported data - does not seem to be LZMA Alone\n";
      return failureTail();
    }
    LzmaDec_Init(&state_->decoder);
    initialized_ = true;
  }
  if (size == 0) return true;

  std::size_t done = 0;
  for (;;) {
    SizeT inSize = size - done;
    SizeT outSize = outputSize;
    ELzmaFinishMode finishMode = LZMA_FINISH_ANY;
    // The round that produces the last bytes must also read the end marker after them, so it
    // is asked to end the stream as soon as the rest fits in one chunk.
    if (sizeKnown_ && remaining_ <= outputSize) {
      outSize = static_cast<SizeT>(remaining_);
      finishMode = LZMA_FINISH_END;
    }
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    // Made at the first output: a download keeps a decoder it may never use.
    if (!output_) output_.reset(new unsigned char[outputSize]);
    const SRes result =
        LzmaDec_DecodeToBuf(&state_->decoder, output_.get(), &outSize, in + done, &inSize, finishMode, &status);
    status_ = status;
    if (result != SZ_OK) {
      std::cerr << "LZMA error from LzmaDec_DecodeToBuf: " << result << '\n' << std::flush;
      return failureTail();
    }
    consumed_ += inSize;
    if (sizeKnown_) remaining_ -= outSize;

    if (!sink_ || !sink_(std::string_view(reinterpret_cast<const char*>(output_.get()), outSize))) {
      std::cerr << "LZMA node failed to pass extracted data further. Size: " << outSize << '\n' << std::flush;
      return failureTail();
    }
    if (sizeKnown_ && remaining_ == 0) return true;
    if (inSize > 0 || outSize > 0) {
      done += inSize;
      if (done == size) return true;
      continue;
    }
    if (!sizeKnown_ && status_ == LZMA_STATUS_FINISHED_WITH_MARK) {
      std::cerr << "Something even worse happened with LZMA: " << result << '\n' << std::flush;
    } else {
      std::cerr << "Something bad happened with LZMA: " << status_ << '\n' << std::flush;
    }
    return failureTail();
  }
}

bool LZMADecoder::finish() {
  if (!initialized_) return false;
  if (sizeKnown_ && remaining_ != 0) return false;
  if (status_ == LZMA_STATUS_FINISHED_WITH_MARK) return true;
  std::cerr << "LZMA finishing with bad status: " << status_ << '\n' << std::flush;
  return false;
}
