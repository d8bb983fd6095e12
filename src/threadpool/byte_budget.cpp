/*
 * Keeps one count of held bytes under a mutex and queues requests that do not fit. Bytes are
 * counted for a waiter inside give(), before it wakes or its callback runs, so a waiter never
 * checks the limit again.
 */
#include "threadpool/byte_budget.h"

#include <algorithm>
#include <vector>

namespace threadpool {

void ByteBudget::hold(std::uint64_t bytes) {
  inUse_ += bytes;
  peak_ = std::max(peak_, inUse_);
}

void ByteBudget::take(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  if (fits(bytes)) {
    hold(bytes);
    return;
  }
  bool woken = false;
  // The queue points at this frame's flag. It stays valid because take() cannot return until
  // give() sets it, and give() erases the entry under the same lock.
  waiting_.push_back({bytes, nullptr, &woken});
  woken_.wait(lock, [&] { return woken; });
}

bool ByteBudget::takeOrWait(std::uint64_t bytes, Granted granted) {
  std::lock_guard lock(mutex_);
  if (fits(bytes)) {
    hold(bytes);
    return true;
  }
  waiting_.push_back({bytes, std::move(granted), nullptr});
  return false;
}

bool ByteBudget::tryTake(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!fits(bytes)) return false;
  hold(bytes);
  return true;
}

void ByteBudget::give(std::uint64_t bytes) {
  std::vector<Granted> granted;
  {
    std::lock_guard lock(mutex_);
    inUse_ -= bytes;
    bool wake = false;
    // With limit 100 and 50 left in use, waiters of 60, 30 and 20 end as: 60 skipped, 30 and 20
    // granted.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!fits(it->bytes)) {
        ++it;
        continue;
      }
      hold(it->bytes);
      if (it->woken != nullptr) {
        *it->woken = true;
        wake = true;
      } else {
        granted.push_back(std::move(it->granted));
      }
      it = waiting_.erase(it);
    }
    if (wake) woken_.notify_all();
  }
  // Outside the lock: a granted request may take or give again.
  for (Granted& g : granted) g();
}

std::uint64_t ByteBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

std::uint64_t ByteBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace threadpool
