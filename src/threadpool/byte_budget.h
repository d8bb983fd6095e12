// How many bytes may be held at once by the work of one purpose: received bytes on their way
// to the disk, decoders' memory, encoders' memory. A request goes at once when its bytes fit
// beside those held (one larger than the whole budget once nothing else is held), so small
// requests fill the gaps while a large one waits; when bytes come back, every waiting request
// that fits is granted, oldest first. take() waits for its bytes; takeOrWait() never does, so
// a thread that must not block (libcurl's) is told later. Any thread may call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace threadpool {

class ByteBudget {
 public:
  using Granted = std::function<void()>;

  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Blocks until the bytes are taken. Never on a thread whose work gives bytes back.
  void take(std::uint64_t bytes);
  // The bytes taken now (true), or `granted` called once they are taken, from the thread of
  // the give() that made room (false).
  bool takeOrWait(std::uint64_t bytes, Granted granted);
  // Takes the bytes only when they fit now.
  bool tryTake(std::uint64_t bytes);
  void give(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t inUse() const;
  // The most bytes held at once.
  std::uint64_t peak() const;

 private:
  struct Waiter {
    std::uint64_t bytes;
    Granted granted;  // empty for a take() that sleeps
    bool* woken;      // the sleeping take()'s flag
  };
  bool fits(std::uint64_t bytes) const { return inUse_ == 0 || inUse_ + bytes <= limit_; }
  void hold(std::uint64_t bytes);

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t inUse_ = 0;
  std::uint64_t peak_ = 0;
  std::deque<Waiter> waiting_;
};

// A share of a budget held for one scope (taken with take()).
class BudgetShare {
 public:
  BudgetShare(ByteBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) { budget_.take(bytes_); }
  ~BudgetShare() { budget_.give(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  ByteBudget& budget_;
  const std::uint64_t bytes_;
};

}  // namespace threadpool
