/*
 * Takes each piece through a write and then a hash: in one job on the hashes strand when there are
 * no write strands, otherwise as a write on the range's own strand that posts the hash once it
 * succeeds. A piece whose write failed is not hashed.
 */
#include "engine/raw_sink.h"

namespace engine {

RawSink::RawSink(std::shared_ptr<void> owner, VerifiedFile& file, threadpool::Strand& hashes,
                 const std::vector<threadpool::Strand*>& writes)
    : owner_(std::move(owner)), file_(file), hashes_(hashes), writes_(writes) {}

void RawSink::piece(std::size_t range, std::shared_ptr<Piece> piece) {
  if (writes_.empty()) {
    hashes_.post(owner_, [this, piece = std::move(piece)] {
      if (file_.write(piece->offset, piece->bytes.get(), piece->size))
        file_.hash(piece->offset, piece->bytes.get(), piece->size);
    });
    return;
  }
  writes_[range]->post(owner_, [this, piece = std::move(piece)]() mutable {
    if (!file_.write(piece->offset, piece->bytes.get(), piece->size)) return;
    // The piece goes on to the hash; this job keeps no hold on it.
    hashes_.post(owner_, [this, p = std::move(piece)] { file_.hash(p->offset, p->bytes.get(), p->size); });
  });
}

void RawSink::after(std::size_t range, std::function<void()> then) {
  if (writes_.empty()) {
    hashes_.post(owner_, std::move(then));
    return;
  }
  // Goes by the same two strands as the pieces, so `then` comes behind the hashes of those this
  // range was handed before.
  writes_[range]->post(owner_, [this, then = std::move(then)]() mutable { hashes_.post(owner_, std::move(then)); });
}

void RawSink::startOver() {
  hashes_.post(owner_, [this] { file_.forget(); });
}

}  // namespace engine
