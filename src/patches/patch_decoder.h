// Applies a patch (patch_codec.h) to its base as the patch's bytes arrive: a source that
// feeds a verified file. The output goes to the sink in pieces of at most 128 KiB and is
// exactly the stated size or the patch is refused, from its first bytes on where it can
// be: a frame that states another size or none, asks for a larger window than base and
// target need, needs a dictionary, or is not a zstd frame; output that would pass the
// stated size; damaged bytes (zstd's checksum); bytes after the frame. The base is read in
// place (the caller maps the installed file) and must stay unchanged while the decoder
// lives. One object belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace patches {

class PatchDecoder {
 public:
  // The sink returns true to go on.
  using Sink = std::function<bool(std::string_view)>;

  // What a decoder for this base and target holds at most: its window buffer (the target
  // at most) and its context. Budget this before decoding.
  static std::uint64_t memoryFor(std::uint64_t baseSize, std::uint64_t targetSize);

  PatchDecoder(std::string_view base, std::uint64_t targetSize, Sink sink);
  ~PatchDecoder();
  PatchDecoder(const PatchDecoder&) = delete;
  PatchDecoder& operator=(const PatchDecoder&) = delete;

  // True while all went well (more input may be needed); false once the patch is refused.
  bool write(std::string_view patch);
  // True only when the frame ended with exactly the stated size; call after the last piece.
  bool finish();
  // Why the patch was refused, or empty.
  const std::string& error() const { return error_; }
  std::uint64_t produced() const { return produced_; }
  // Back to the initial state, to apply the patch again from its first byte.
  void reset();

 private:
  bool fail(std::string why);
  bool checkHeader();
  bool decode(std::string_view input);

  struct Context;
  std::string_view base_;
  std::uint64_t targetSize_;
  Sink sink_;
  std::unique_ptr<Context> context_;
  std::string header_;  // the frame's first bytes, until its header is whole
  bool headerChecked_ = false;
  bool ended_ = false;
  std::uint64_t produced_ = 0;
  std::string error_;
};

}  // namespace patches
