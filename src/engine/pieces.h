// Received bytes on their way to a file: pieces of an answer, each counted against the
// engine's budget of received bytes from the moment it is taken until its last holder lets it
// go. A piece of the one large size reuses a buffer given back before, so that large blocks
// are not mapped and unmapped by the allocator each time. Any thread may take and give.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "threadpool/byte_budget.h"

namespace engine {

class Pieces;

struct Piece {
  Piece(Pieces& home, std::uint64_t at, std::size_t room);
  ~Piece();
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  std::size_t room() const { return capacity - size; }
  void append(const char* data, std::size_t length) {
    std::memcpy(bytes.get() + size, data, length);
    size += length;
  }

  Pieces& home;
  const std::uint64_t offset;  // in the object fetched: the copy, or a chunked copy
  const std::size_t capacity;
  std::size_t size = 0;
  std::unique_ptr<char[]> bytes;
};

class Pieces {
 public:
  static constexpr std::size_t large = 512 * 1024;

  explicit Pieces(std::uint64_t budget) : budget_(budget) {}
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  threadpool::ByteBudget& budget() { return budget_; }
  // The capacity a piece for `rest` more bytes gets: the large size for any that are not
  // small, so that its buffer is reused.
  static std::size_t capacityFor(std::size_t rest) { return rest > large / 8 && rest <= large ? large : rest; }
  // A piece whose bytes the caller took from the budget already.
  std::shared_ptr<Piece> make(std::uint64_t offset, std::size_t capacity) {
    return std::make_shared<Piece>(*this, offset, capacity);
  }
  // A piece when the budget has room now; null otherwise.
  std::shared_ptr<Piece> tryMake(std::uint64_t offset, std::size_t capacity) {
    return budget_.tryTake(capacity) ? make(offset, capacity) : nullptr;
  }
  // Pieces filled across several calls hold at most half the budget, so that one that waits
  // for room waits only for pieces handed on, which drain without it; false when this one
  // would pass that share.
  bool startFilling(std::size_t capacity);
  void doneFilling(std::size_t capacity) { filling_ -= capacity; }

 private:
  friend struct Piece;
  std::unique_ptr<char[]> buffer(std::size_t capacity);
  void giveBack(std::unique_ptr<char[]> buffer, std::size_t capacity);

  threadpool::ByteBudget budget_;
  std::atomic<std::uint64_t> filling_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> spare_;
};

}  // namespace engine
