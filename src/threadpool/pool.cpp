#include "threadpool/pool.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "util/processors.h"
#include "util/thread_name.h"

namespace threadpool {

unsigned defaultThreads() { return std::clamp(utils::usableProcessors(), 2u, 16u); }

Pool::Pool(unsigned threads) {
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: post() then runs the jobs itself.
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Pool& Pool::shared() {
  static Pool pool(defaultThreads());
  return pool;
}

void Pool::post(Job job) { post(std::move(job), false); }

void Pool::postBulk(Job job) { post(std::move(job), true); }

void Pool::post(Job job, bool bulk) {
  if (threads_.empty()) {
    job();
    return;
  }
  // Woken under the lock: once it is let go, the job may run and end what owns the pool.
  std::lock_guard lock(mutex_);
  (bulk ? bulk_ : jobs_).push_back(std::move(job));
  // A sleeping thread is woken even while others are awake: their jobs may be long, or
  // waiting on a disk, and the job would wait behind them.
  if (waiting_ > 0) wake_.notify_one();
}

void Pool::work(unsigned index) {
  utils::set_thread_name("pool_" + std::to_string(index));
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || !bulk_.empty(); });
    --waiting_;
    if (jobs_.empty() && bulk_.empty()) return;
    std::deque<Job>& from = jobs_.empty() ? bulk_ : jobs_;
    Job job = std::move(from.front());
    from.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace threadpool
