#include "engine/task_pool.h"

#include <algorithm>
#include <system_error>

#include "util/thread_name.h"

namespace engine {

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

void TaskPool::post(std::function<void()> job) { post(std::move(job), false); }

void TaskPool::postBulk(std::function<void()> job) { post(std::move(job), true); }

void TaskPool::post(std::function<void()> job, bool bulk) {
  if (threads_.empty()) {
    job();
    return;
  }
  // Woken under the lock: once it is let go, the job may run, end the last content, and the
  // pool be destroyed.
  std::lock_guard lock(mutex_);
  (bulk ? bulk_ : jobs_).push_back(std::move(job));
  // A thread that is awake takes the job when it is done with its own: a sleeping one is
  // woken (which costs more than a small job) only when the awake ones have enough to do.
  if (waiting_ > 0 && jobs_.size() + bulk_.size() > threads_.size() - waiting_) wake_.notify_one();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || !bulk_.empty(); });
    --waiting_;
    if (jobs_.empty() && bulk_.empty()) return;
    std::deque<std::function<void()>>& from = jobs_.empty() ? bulk_ : jobs_;
    std::function<void()> job = std::move(from.front());
    from.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void Strand::post(const std::shared_ptr<void>& owner, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(owner, std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
  }
  pool_.post([this, owner] { drain(owner); });
}

void Strand::drain(const std::shared_ptr<void>& owner) {
  // A few jobs per turn, so that one busy strand does not hold a thread from the others.
  for (int turn = 0; turn < 16; ++turn) {
    std::pair<std::shared_ptr<void>, std::function<void()>> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        scheduled_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.second();
  }
  pool_.post([this, owner] { drain(owner); });
}

std::unique_ptr<char[]> BufferBudget::take(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return inUse_ == 0 || inUse_ + bytes <= limit_; });
  inUse_ += bytes;
  peak_ = std::max(peak_, inUse_);
  if (bytes == recycled_ && !spare_.empty()) {
    std::unique_ptr<char[]> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  lock.unlock();
  return std::make_unique_for_overwrite<char[]>(bytes);
}

void BufferBudget::give(std::unique_ptr<char[]> buffer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  inUse_ -= bytes;
  // As many spares as the limit could hold at once.
  if (bytes == recycled_ && (spare_.size() + 1) * recycled_ <= limit_) spare_.push_back(std::move(buffer));
  freed_.notify_all();
}

std::uint64_t BufferBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

BufferSlots::BufferSlots(TaskPool& pool, std::size_t count) : pool_(pool), free_(std::max<std::size_t>(count, 1)) {}

void BufferSlots::post(Job job) {
  std::vector<char> buffer;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      waiting_.push_back(std::move(job));
      return;
    }
    buffer = std::move(free_.back());
    free_.pop_back();
  }
  run(std::move(job), std::move(buffer));
}

void BufferSlots::give(std::vector<char> buffer) {
  Job next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      free_.push_back(std::move(buffer));
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  run(std::move(next), std::move(buffer));
}

void BufferSlots::run(Job job, std::vector<char> buffer) {
  pool_.postBulk([job = std::move(job), buffer = std::move(buffer)]() mutable { job(std::move(buffer)); });
}

}  // namespace engine
