// A patch applied as it arrives: each piece of the patch, in order, is kept in the part the
// staging folder holds for a later run (when there is one) and decoded against the installed
// file it was made from, mapped read-only, into the content's verified file, on a strand of
// the content's. The patch is refused as soon as it shows it is not the patch asked for
// (patch_decoder.h: another size, a window larger than needed, output past the stated size,
// damaged bytes) or longer than the hint stated; what it makes is judged by the content's
// SHA-1 like any other form. The decoder's memory (about the target's size) comes from a
// budget set aside by the caller before the patch is asked for. piece() and startOver()
// come from the net queue's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "engine/copy_feed.h"
#include "engine/stream_part.h"
#include "engine/verified_file.h"
#include "fs/filesystem.h"
#include "patches/patch_decoder.h"
#include "threadpool/byte_budget.h"
#include "threadpool/strand.h"

namespace engine {

class PatchStage : public CopySink {
 public:
  struct Patch {
    std::uint64_t size = 0;         // as the hint states it
    brelin::filesystem::path base;  // the installed file it applies to
    std::uint64_t baseSize = 0;
    brelin::filesystem::path part;  // where it is kept, or empty
    std::uint64_t kept = 0;         // bytes of `part` an earlier run kept
  };
  // `reserved` bytes of `budget` are the stage's until it goes.
  PatchStage(std::shared_ptr<void> owner, const brelin::filesystem::base_filesystem& fs, VerifiedFile& target,
             threadpool::Strand& strand, Patch patch, threadpool::ByteBudget& budget, std::uint64_t reserved);
  ~PatchStage() override;

  // On the strand, first: maps the base and decodes the kept bytes (a part that does not
  // decode is made anew: the patch then comes whole). False, with why(), when the base
  // cannot be mapped or the part cannot be made.
  bool start();
  // The bytes of the patch taken from the kept part: only the rest is asked for.
  std::uint64_t resumedAt() const { return resumedAt_; }
  void piece(std::size_t range, std::shared_ptr<Piece> piece) override;
  void after(std::size_t range, std::function<void()> then) override;
  void startOver() override;
  // On the strand, after the last piece: whether the patch ended properly with its stated
  // size and made exactly the target's size (the caller judges its SHA-1); why() otherwise.
  bool finish();
  const std::string& why() const { return why_; }
  // The error of writing its part, if that failed.
  std::error_code fileError() const { return fileError_; }
  // The memory goes back and the base is unmapped (the stage is done with).
  void release();

 private:
  bool feed(std::uint64_t offset, const char* data, std::size_t size, bool store);
  bool fail(std::string why);

  const std::shared_ptr<void> owner_;
  const brelin::filesystem::base_filesystem& fs_;
  VerifiedFile& target_;
  threadpool::Strand& strand_;
  const Patch patch_;
  threadpool::ByteBudget& budget_;
  std::uint64_t reserved_;
  StreamPart part_;
  std::unique_ptr<brelin::filesystem::file_view> base_;
  std::unique_ptr<patches::PatchDecoder> decoder_;
  std::uint64_t encoded_ = 0;
  std::uint64_t resumedAt_ = 0;
  std::uint64_t made_ = 0;  // since the base's pages were last let go
  std::string why_;
  std::error_code fileError_;
};

}  // namespace engine
