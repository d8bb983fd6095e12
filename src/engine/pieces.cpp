/*
 * Hands out and recycles the buffers of received bytes: a Piece gets its buffer when made and,
 * when destroyed, gives back both the buffer and its share of the budget. That share is taken
 * before the Piece exists.
 */
#include "engine/pieces.h"

namespace engine {

Piece::Piece(Pieces& from, std::uint64_t at, std::size_t room)
    : home(from), offset(at), capacity(room), bytes(from.buffer(room)) {}

Piece::~Piece() { home.giveBack(std::move(bytes), capacity); }

std::unique_ptr<char[]> Pieces::buffer(std::size_t capacity) {
  if (capacity == large) {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      std::unique_ptr<char[]> reused = std::move(spare_.back());
      spare_.pop_back();
      return reused;
    }
  }
  return std::make_unique_for_overwrite<char[]>(capacity);
}

bool Pieces::startFilling(std::size_t capacity) {
  std::uint64_t now = filling_.load();
  do {
    // With a budget of 8 MiB, eight large pieces may be filling and a ninth is turned away. A lost
    // exchange reloads `now`, so the test is made again.
    if (now + capacity > budget_.limit() / 2) return false;
  } while (!filling_.compare_exchange_weak(now, now + capacity));
  return true;
}

void Pieces::giveBack(std::unique_ptr<char[]> buffer, std::size_t capacity) {
  if (capacity == large) {
    std::lock_guard lock(mutex_);
    // As many spares as the budget could hold at once.
    if ((spare_.size() + 1) * large <= budget_.limit()) spare_.push_back(std::move(buffer));
  }
  budget_.give(capacity);
}

}  // namespace engine
