#include "engine/source.h"

#include <algorithm>

using brelin::net::NetRequest;

namespace engine {

Source::Source(std::shared_ptr<Feed> feed, std::size_t index, std::shared_ptr<Pieces> pieces,
               brelin::net::NetQueue& queue, SourceRange range, bool hold)
    : pieces_(std::move(pieces)), feed_(std::move(feed)), index_(index), queue_(queue), range_(range), hold_(hold) {}

Source::~Source() {
  if (const std::size_t reserved = reserved_.exchange(0)) pieces_->budget().give(reserved);
  takeFilling();
}

std::shared_ptr<NetRequest> Source::makeRequest(const std::string& url) {
  auto request = std::make_shared<NetRequest>(url);
  request->setHandler(shared_from_this());
  request_ = request;
  return request;
}

void Source::stop() {
  stopped_ = true;
  if (const auto request = request_.lock()) {
    queue_.abort(request);
    // A transfer paused for room goes on to its next bytes, which end it.
    queue_.resume(request);
  }
}

void Source::granted(std::size_t bytes) {
  reserved_.store(bytes);
  if (const auto request = request_.lock()) queue_.resume(request);
}

std::shared_ptr<Piece> Source::nextPiece(std::uint64_t at, std::size_t capacity) {
  if (const std::size_t reserved = reserved_.exchange(0)) {
    waiting_ = false;
    if (reserved == capacity) return pieces_->make(at, capacity);
    pieces_->budget().give(reserved);  // the bytes redelivered need another size
  }
  if (waiting_) return nullptr;  // told when room comes
  if (auto piece = pieces_->tryMake(at, capacity)) return piece;
  waiting_ = true;
  const std::weak_ptr<Source> self = weak_from_this();
  const bool now = pieces_->budget().takeOrWait(capacity, [self, pieces = pieces_, capacity] {
    if (const auto source = self.lock()) {
      source->granted(capacity);
    } else {
      pieces->budget().give(capacity);
    }
  });
  if (!now) return nullptr;
  waiting_ = false;
  return pieces_->make(at, capacity);
}

brelin::net::NetHandler::Taken Source::take(NetRequest* request, const char* data, std::size_t size) {
  if (stopped_ || refused_) return Taken::Stop;
  if (!checked_) {
    checked_ = true;
    if (!feed_->answered(*this, *request)) {
      refused_ = true;
      return Taken::Stop;
    }
  }
  // More than was asked for: the answer is not the bytes of the range.
  if (size > range_.rest()) {
    refused_ = true;
    return Taken::Stop;
  }
  if (size == 0) return Taken::All;
  // Either all of the bytes are taken or, for lack of room, none.
  const std::size_t room = filling_ ? filling_->room() : 0;
  std::shared_ptr<Piece> next;
  bool fills = false;
  if (size > room) {
    const std::uint64_t at = range_.position() + room;
    const std::size_t beyond = size - room;
    const auto rest =
        static_cast<std::size_t>(std::min<std::uint64_t>(hold_ ? range_.end - at : Pieces::large, range_.end - at));
    // Bytes that end the range, or fill a whole piece, go on as they are, unless they wait
    // for the verdict; the others start a piece that later calls fill.
    std::size_t capacity = std::max(beyond, hold_ ? rest : Pieces::capacityFor(rest));
    fills = (hold_ || beyond < rest) && pieces_->startFilling(capacity);
    if (!fills) capacity = beyond;
    next = nextPiece(at, capacity);
    if (!next) {
      if (fills) pieces_->doneFilling(capacity);
      return Taken::Pause;
    }
  }
  const std::size_t first = std::min(room, size);
  if (first > 0) filling_->append(data, first);
  if (filling_ && filling_->room() == 0 && !hold_) handOn();
  if (next) {
    next->append(data + first, size - first);
    if (fills) {
      if (filling_) handOn();
      filling_ = std::move(next);
      filled_ = true;
      if (filling_->room() == 0 && !hold_) handOn();
    } else {
      feed_->deliver(*this, std::move(next));
    }
  }
  range_.received += size;
  return Taken::All;
}

std::shared_ptr<Piece> Source::takeFilling() {
  std::shared_ptr<Piece> piece = std::move(filling_);  // leaves it empty
  if (piece && filled_) pieces_->doneFilling(piece->capacity);
  filled_ = false;
  return piece && piece->size > 0 ? piece : nullptr;
}

void Source::handOn() {
  if (std::shared_ptr<Piece> piece = takeFilling()) feed_->deliver(*this, std::move(piece));
}

int Source::finish(NetRequest* request) {
  if (const std::size_t reserved = reserved_.exchange(0)) pieces_->budget().give(reserved);
  return feed_->ended(*this, *request, takeFilling());
}

void Source::progress(NetRequest*, long long, long long) { feed_->progressed(); }

std::uint64_t receivedBy(const std::vector<std::shared_ptr<Source>>& sources) {
  std::uint64_t received = 0;
  for (const auto& source : sources) received += source->range().received;
  return received;
}

}  // namespace engine
