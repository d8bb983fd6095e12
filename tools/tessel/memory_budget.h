// A budget of bytes shared by the threads that compress: each takes what its encoder needs
// before it starts and gives it back when done, so that the process stays within the
// budget however many cores run. When bytes come free, the oldest waiting request that fits
// goes first, then younger ones that fit beside it: small contents fill the gaps, and a
// large one waits only for those already holding their share. Any thread may call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace publisher {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t total) : total_(total) {}

  // Blocks until `bytes` (at most the whole budget) are free; returns what was taken.
  std::uint64_t take(std::uint64_t bytes);
  void giveBack(std::uint64_t bytes);

  std::uint64_t total() const { return total_; }

 private:
  bool mayGo(std::uint64_t ticket) const;

  const std::uint64_t total_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t used_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> waiting_;  // ticket, bytes
};

// Holds a share of a budget for one scope.
class BudgetShare {
 public:
  BudgetShare(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(budget.take(bytes)) {}
  ~BudgetShare() { budget_.giveBack(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  MemoryBudget& budget_;
  std::uint64_t bytes_;
};

}  // namespace publisher
