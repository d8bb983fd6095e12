#include "memory_budget.h"

#include <algorithm>

namespace publisher {

bool MemoryBudget::mayGo(std::uint64_t ticket) const {
  for (const auto& [waiter, bytes] : waiting_) {
    const bool fits = used_ + bytes <= total_;
    if (waiter == ticket) return fits;
    if (fits) return false;  // an older request fits: it goes first
  }
  return false;
}

std::uint64_t MemoryBudget::take(std::uint64_t bytes) {
  bytes = std::min(bytes, total_);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  waiting_.emplace_back(ticket, bytes);
  changed_.wait(lock, [&] { return mayGo(ticket); });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), std::make_pair(ticket, bytes)));
  used_ += bytes;
  lock.unlock();
  // Another waiter may fit beside this one, now that the oldest has changed.
  changed_.notify_all();
  return bytes;
}

void MemoryBudget::giveBack(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace publisher
