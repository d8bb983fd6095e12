/*
 * Decodes a patch piece by piece and stops at the first thing that does not fit. write() gathers
 * bytes in header_ until checkHeader() accepts the frame's header, then hands these and all later
 * bytes to decode(), which runs zstd and passes the output to the sink. finish() settles whether
 * the frame was complete. The first error sticks: write() and finish() return false from then on,
 * until reset() starts over.
 */
#include "patches/patch_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame headers and the decoder's buffer size
#include <zstd.h>

#include "patches/patch_codec.h"

namespace patches {

struct PatchDecoder::Context {
  ZSTD_DCtx* stream = nullptr;
  std::unique_ptr<char[]> output;
  std::size_t outputSize = 0;

  // A failed creation leaves `stream` null; reset() turns that into an error, and write() then
  // never reaches zstd. Buffer and decoder are kept across resets.
  Context() : stream(ZSTD_createDCtx()), outputSize(ZSTD_DStreamOutSize()) {
    output = std::make_unique<char[]>(outputSize);
  }
  ~Context() { ZSTD_freeDCtx(stream); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

std::uint64_t PatchDecoder::memoryFor(std::uint64_t baseSize, std::uint64_t targetSize) {
  const unsigned windowLog = windowLogFor(baseSize, targetSize);
  if (windowLog == 0) return 0;
  return ZSTD_decodingBufferSize_min(1ull << windowLog, targetSize) + ZSTD_estimateDCtxSize() + ZSTD_DStreamInSize() +
         ZSTD_DStreamOutSize();
}

// `base` is kept as a view, so its bytes must outlive the decoder. The context must exist before
// reset() sets it up.
PatchDecoder::PatchDecoder(std::string_view base, std::uint64_t targetSize, Sink sink)
    : base_(base), targetSize_(targetSize), sink_(std::move(sink)), context_(std::make_unique<Context>()) {
  reset();
}

PatchDecoder::~PatchDecoder() = default;

void PatchDecoder::reset() {
  header_.clear();
  headerChecked_ = false;
  ended_ = false;
  produced_ = 0;
  error_.clear();
  if (!context_->stream) {
    error_ = "out of memory";
    return;
  }
  const unsigned windowLog = windowLogFor(base_.size(), targetSize_);
  // Must come before the two settings below, since it drops the window limit and the prefix of the
  // earlier run.
  ZSTD_DCtx_reset(context_->stream, ZSTD_reset_session_and_parameters);
  if (windowLog == 0) {
    error_ = "the base and the target are too large for a patch";
    return;
  }
  // zstd's streaming decoder refuses windows above 2^27 by default, so larger pairs need this
  // raised; for smaller ones it lowers the limit.
  ZSTD_DCtx_setParameter(context_->stream, ZSTD_d_windowLogMax, static_cast<int>(windowLog));
  // A prefix serves a single frame, so each reset has to reference the base again.
  ZSTD_DCtx_refPrefix(context_->stream, base_.empty() ? "" : base_.data(), base_.size());
}

// Keeps the first reason, which is the cause of whatever follows, and returns false so that
// callers can return its result directly.
bool PatchDecoder::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// The frame's header, once whole, must describe this patch: a zstd frame of the stated
// size whose window base and target need, and no dictionary.
bool PatchDecoder::checkHeader() {
  ZSTD_frameHeader header{};
  const std::size_t need = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
  if (ZSTD_isError(need)) return fail("is not a zstd frame");
  if (need > 0) return true;  // more bytes to come
  headerChecked_ = true;
  // zstd's skippable frames also have a readable header, so they get past the error check above.
  if (header.frameType != ZSTD_frame) return fail("is not a zstd frame");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return fail("does not state its size");
  if (header.frameContentSize != targetSize_) {
    return fail("states " + std::to_string(header.frameContentSize) + " bytes, not " + std::to_string(targetSize_));
  }
  // The shift is valid here: a pair with a window log of 0 got its error in reset(), and write()
  // returns before this point.
  if (header.windowSize > (1ull << windowLogFor(base_.size(), targetSize_))) {
    return fail("asks for a window of " + std::to_string(header.windowSize) +
                " bytes, more than its base and target need");
  }
  if (header.dictID != 0) return fail("needs a dictionary");
  return true;
}

bool PatchDecoder::decode(std::string_view input) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // Goes on after the input is used up, because zstd may still hold output that did not fit the
  // buffer. Entering the loop with ended_ set means that bytes are left over after the frame.
  while (in.pos < in.size || !ended_) {
    if (ended_) return fail("goes on after its end");
    ZSTD_outBuffer out{context_->output.get(), context_->outputSize, 0};
    const std::size_t hint = ZSTD_decompressStream(context_->stream, &out, &in);
    if (ZSTD_isError(hint)) return fail(std::string("does not decode: ") + ZSTD_getErrorName(hint));
    // Checked before the sink sees the piece, so no byte past the stated size is passed on. With
    // 90 of 100 bytes produced, a piece of 20 exceeds the remaining 10 and is refused whole. The
    // check also keeps produced_ at or below targetSize_, so the subtraction cannot wrap.
    if (out.pos > targetSize_ - produced_)
      return fail("decodes to more than " + std::to_string(targetSize_) + " bytes");
    produced_ += out.pos;
    if (out.pos > 0 && !sink_(std::string_view(context_->output.get(), out.pos))) return fail("could not be stored");
    // zstd returns 0 only when the frame is completely decoded and flushed, its checksum verified.
    if (hint == 0) ended_ = true;
    if (out.pos == 0 && in.pos == in.size) break;  // all input taken, nothing more to flush
  }
  return true;
}

bool PatchDecoder::write(std::string_view patch) {
  if (!error_.empty()) return false;
  if (patch.empty()) return true;
  if (!headerChecked_) {
    const std::size_t before = header_.size();
    header_.append(patch.substr(0, ZSTD_FRAMEHEADERSIZE_MAX - std::min<std::size_t>(before, ZSTD_FRAMEHEADERSIZE_MAX)));
    if (!checkHeader()) return false;
    if (!headerChecked_) {
      if (header_.size() >= ZSTD_FRAMEHEADERSIZE_MAX) return fail("is not a zstd frame");
      return true;
    }
    // The header's bytes and the rest of this piece, in order.
    const std::string held = std::move(header_);
    header_.clear();
    // Only the part of this piece that went into header_ is skipped. With 5 bytes held before, a
    // maximum of 18 and a piece of 100, 13 bytes were appended, so the rest starts at 18 - 5 = 13.
    return decode(held) && decode(patch.substr(held.size() - before));
  }
  return decode(patch);
}

bool PatchDecoder::finish() {
  if (!error_.empty()) return false;
  if (!headerChecked_) return fail("ends before its header");
  if (!ended_) return fail("ends before its frame");
  // decode() has already refused any excess, so this can only find too few bytes.
  if (produced_ != targetSize_)
    return fail("decodes to " + std::to_string(produced_) + " bytes, not " + std::to_string(targetSize_));
  return true;
}

}  // namespace patches
