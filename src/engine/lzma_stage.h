// An LZMA copy decoded as it arrives: each piece of the stream, in order, is hashed (the
// copy's SHA-1), written to the part the staging folder keeps for a later run when there is
// one (a large download: only the bytes, never read back but to resume), and decoded into
// the content's verified file, on a strand of the content's (decoding is long work: a bulk
// strand, so that short jobs never wait behind it). A part an earlier run kept is decoded
// first, read from its file. The decoder's memory comes from the decoders' budget, set aside
// by the caller before the copy is asked for; what the stream's header shows it does not
// need goes back at once, and a stream that needs more than was set aside (and more is not
// free) is refused. piece() and startOver() come from the net queue's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "codec/lzma_decoder.h"
#include "codec/sha1.h"
#include "engine/copy_feed.h"
#include "engine/stream_part.h"
#include "engine/verified_file.h"
#include "fs/filesystem.h"
#include "threadpool/byte_budget.h"
#include "threadpool/strand.h"

namespace engine {

// What a decoder of the LZMA-alone stream of a content of `contentSize` bytes needs when the
// stream was made as the publisher makes it: its dictionary (never more than the content),
// its tables, its output buffer. A stream that asks for more takes the rest when its header
// comes, if it is free, and is refused otherwise.
std::uint64_t decoderMemoryFor(std::uint64_t contentSize);

// Decodes the LZMA-alone file `from` into a new file `to` (made with create_file), which must
// be `expected`, on the calling thread; on failure `to` keeps what was decoded so far.
// std::errc::no_message_available for a stream that is refused or does not end properly, a
// ContentError when it decodes to anything but `expected`.
std::error_code decompressFile(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& from,
                               const brelin::filesystem::path& to, const ExpectedContent& expected,
                               bool executable = false);

class LzmaStage : public CopySink {
 public:
  struct Stream {
    std::string sha1;               // of the stream
    std::uint64_t size = 0;         // of the stream
    brelin::filesystem::path part;  // where the stream is kept, or empty
    std::uint64_t kept = 0;         // bytes of `part` an earlier run kept
  };
  // `reserved` bytes of `decoders` are the stage's until it goes.
  LzmaStage(std::shared_ptr<void> owner, const brelin::filesystem::base_filesystem& fs, VerifiedFile& decoded,
            threadpool::Strand& strand, Stream stream, threadpool::ByteBudget& decoders, std::uint64_t reserved);
  ~LzmaStage() override;

  // On the strand, first: opens the part and decodes the bytes kept in it. False when the
  // part cannot be made.
  bool start();
  void piece(std::size_t range, std::shared_ptr<Piece> piece) override;
  void after(std::size_t range, std::function<void()> then) override;
  void startOver() override;
  // On the strand, after the last piece: no error when the stream ended properly and is the
  // copy (its size and SHA-1); the decoded file is the caller's to finish. The error of the
  // decoded file, or std::errc::no_message_available for a stream refused, cut short or not
  // the copy; its SHA-1 in `received`.
  std::error_code finish(std::string& received);
  void closePart();
  // The decoders' memory goes back (the stage is done with).
  void release();

 private:
  // `store`: the bytes are written to the part (not when read from it).
  bool feed(std::uint64_t offset, const char* data, std::size_t size, bool store);
  // Once the stream's header is known: the decoder's memory set aside is adjusted to it.
  bool fitMemory();

  const std::shared_ptr<void> owner_;
  const brelin::filesystem::base_filesystem& fs_;
  VerifiedFile& decoded_;
  threadpool::Strand& strand_;
  const Stream stream_;
  threadpool::ByteBudget& decoders_;
  std::uint64_t reserved_;
  StreamPart part_;
  SHA1 hash_;
  LZMADecoder decoder_;
  std::string header_;
  std::uint64_t encoded_ = 0;
  bool fitted_ = false;
  std::error_code error_;
};

}  // namespace engine
