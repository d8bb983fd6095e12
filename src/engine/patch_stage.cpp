/*
 * Runs a patch through one strand: start() maps the base, builds the decoder over it and replays
 * the kept part; piece() then posts each arriving piece to feed(), which stores it and hands it to
 * the decoder, whose output is appended to the target. encoded_ counts the patch bytes accepted so
 * far and is the offset the next piece must have. A reason in why_ stops all feeding until a
 * restart clears it.
 */
#include "engine/patch_stage.h"

namespace engine {

namespace {
// The base is copied from anywhere, as the patch says: the pages of it read are let go after
// every this many bytes made, so that a large base does not stay whole in memory beside
// the decoder's window.
constexpr std::uint64_t forgetBaseEvery = 32u << 20;
}  // namespace

PatchStage::PatchStage(std::shared_ptr<void> owner, const brelin::filesystem::base_filesystem& fs, VerifiedFile& target,
                       threadpool::Strand& strand, Patch patch, threadpool::ByteBudget& budget, std::uint64_t reserved)
    : owner_(std::move(owner)),
      fs_(fs),
      target_(target),
      strand_(strand),
      patch_(std::move(patch)),
      budget_(budget),
      reserved_(reserved),
      part_(fs, patch_.part, patch_.kept) {}

PatchStage::~PatchStage() { release(); }

void PatchStage::release() {
  part_.close();
  // The decoder was built over the mapped bytes of the base, so it goes before the mapping does.
  decoder_.reset();
  base_.reset();
  budget_.give(reserved_);
  // Zeroed because the destructor calls release() again and must not give the same bytes back
  // twice.
  reserved_ = 0;
}

bool PatchStage::fail(std::string why) {
  // The first failure is kept, as later ones may only follow from it.
  if (why_.empty()) why_ = std::move(why);
  return false;
}

bool PatchStage::start() {
  std::error_code ec;
  // Mapped without following a link, and no larger than the inspection found it.
  base_ = fs_.map_file(patch_.base, patch_.baseSize, ec);
  if (!base_ || base_->bytes().size() != patch_.baseSize) {
    return fail("its base " + patch_.base.toUnixyPath() + " cannot be read" + (ec ? " (" + ec.message() + ")" : ""));
  }
  decoder_ =
      std::make_unique<patches::PatchDecoder>(base_->bytes(), target_.expected().size, [this](std::string_view bytes) {
        // With 20 MiB made since the last time, 12 MiB more reach the 32 MiB mark: the pages are
        // let go and the count starts again from 0.
        if ((made_ += bytes.size()) >= forgetBaseEvery) {
          base_->forget();
          made_ = 0;
        }
        return target_.append(bytes.data(), bytes.size());
      });
  StreamPart::Opened opened = part_.open(
      [this](std::uint64_t at, const char* data, std::size_t size) { return feed(at, data, size, false); }, ec);
  // A part can open as resumed although feed() refused its bytes, which why_ then shows.
  if (opened == StreamPart::Opened::Unreadable || (opened == StreamPart::Opened::Resumed && !why_.empty())) {
    // A part torn or of other bytes: the patch comes whole.
    encoded_ = 0;
    why_.clear();
    decoder_->reset();
    if (!target_.restart()) return fail("its file cannot be made again");
    opened = part_.restart(ec);
  }
  if (opened == StreamPart::Opened::Failed) {
    fileError_ = ec;
    return fail("its part cannot be made (" + ec.message() + ")");
  }
  resumedAt_ = encoded_;
  return true;
}

bool PatchStage::feed(std::uint64_t offset, const char* data, std::size_t size, bool store) {
  if (!why_.empty()) return false;
  if (offset != encoded_) return fail("its bytes did not come in order");
  // encoded_ never passes patch_.size, so the subtraction cannot wrap: with 90 of 100 bytes in, a
  // piece of 10 fits and one of 11 is refused before it is stored.
  if (size > patch_.size - encoded_)
    return fail("it is longer than the " + std::to_string(patch_.size) + " bytes stated");
  std::error_code ec;
  if (store && !part_.store(offset, data, size, ec)) {
    fileError_ = ec;
    return fail("its part cannot be written (" + ec.message() + ")");
  }
  encoded_ += size;
  if (decoder_->write(std::string_view(data, size))) return true;
  // An error of the content category is about what was decoded, not about writing it, so it is
  // told in why_ alone.
  if (target_.failed() && target_.error().category() != contentCategory()) fileError_ = target_.error();
  return fail("the patch " + decoder_->error());
}

void PatchStage::piece(std::size_t, std::shared_ptr<Piece> piece) {
  strand_.post(owner_,
               [this, piece = std::move(piece)] { feed(piece->offset, piece->bytes.get(), piece->size, true); });
}

void PatchStage::after(std::size_t, std::function<void()> then) { strand_.post(owner_, std::move(then)); }

void PatchStage::startOver() {
  strand_.post(owner_, [this] {
    encoded_ = 0;
    why_.clear();
    if (decoder_) decoder_->reset();
    if (!target_.restart()) fail("its file cannot be made again");
  });
}

bool PatchStage::finish() {
  if (!why_.empty()) return false;
  if (!decoder_) return fail("it was never decoded");
  // Catches a patch cut short; feed() has already refused one that is too long.
  if (encoded_ != patch_.size) {
    return fail("it has " + std::to_string(encoded_) + " bytes, not the " + std::to_string(patch_.size) + " stated");
  }
  return decoder_->finish() || fail("the patch " + decoder_->error());
}

}  // namespace engine
