/*
 * Runs posted jobs on worker threads, keeps each strand's jobs in order and limits the bytes in
 * flight. A strand has at most one drain queued or running on the pool, however many jobs it
 * holds, which keeps its jobs from overlapping. The budget stands apart from both: each take()
 * needs a give() of the same size.
 */
#include "update/task_pool.h"

#include <system_error>

#include "util/thread_name.h"

TaskPool::TaskPool(unsigned threads) {
  try {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      threads_.emplace_back([this, i] {
        utils::set_thread_name("content_" + std::to_string(i));
        work();
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads, or none: post() then runs the jobs itself.
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures while the mutex is free; a destructor among them that posts
    // would otherwise deadlock.
    job = nullptr;
    lock.lock();
  }
}

void Strand::post(const std::shared_ptr<void>& owner, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
  }
  pool_.post([this, owner] { drain(owner); });
}

void Strand::drain(const std::shared_ptr<void>& owner) {
  // A few jobs per turn, so that one busy strand does not hold a thread from the others.
  for (int turn = 0; turn < 16; ++turn) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        // Cleared under the same lock that saw the queue empty, so a concurrent post is either
        // drained here or schedules a new turn.
        scheduled_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  pool_.post([this, owner] { drain(owner); });
}

void ByteBudget::take(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // With a limit of 100, a take of 150 enters only when nothing is in use, and later takers wait
  // until it is given back.
  freed_.wait(lock, [&] { return inUse_ == 0 || inUse_ + bytes <= limit_; });
  inUse_ += bytes;
  peak_ = std::max(peak_, inUse_);
}

void ByteBudget::give(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    inUse_ -= bytes;
  }
  freed_.notify_all();
}

std::uint64_t ByteBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}
