// A few threads that run jobs in the order they are posted, strands that run the jobs of one
// owner one at a time and in order on them, a budget of buffers that makes a producer wait
// while too many bytes are on their way through the jobs, and a fixed set of buffers that
// jobs wait for without holding a thread. Any thread may post, take or give.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class TaskPool {
 public:
  // At least one thread; without any (the platform refused them all) jobs run as posted.
  explicit TaskPool(unsigned threads);
  // Runs every job already posted, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> job);
  // A job that waits while any posted with post() is waiting: long work that the short jobs
  // of a strand should not queue behind.
  void postBulk(std::function<void()> job);

 private:
  void post(std::function<void()> job, bool bulk);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> bulk_;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // threads asleep
  std::vector<std::thread> threads_;
};

class Strand {
 public:
  explicit Strand(TaskPool& pool) : pool_(pool) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // `owner` is kept alive until the job has run, and keeps the strand alive while it runs
  // jobs (it owns the strand, or lives no longer than it).
  void post(const std::shared_ptr<void>& owner, std::function<void()> job);

 private:
  void drain(const std::shared_ptr<void>& owner);

  TaskPool& pool_;
  std::mutex mutex_;
  std::deque<std::pair<std::shared_ptr<void>, std::function<void()>>> jobs_;
  bool scheduled_ = false;
};

class BufferBudget {
 public:
  // Buffers of exactly `recycled` bytes are kept for the next taker: large blocks would
  // otherwise be mapped and unmapped by the allocator each time.
  BufferBudget(std::uint64_t limit, std::size_t recycled) : limit_(limit), recycled_(recycled) {}
  // A buffer of `bytes`, once taking them would not pass the limit; a single taker larger
  // than the limit waits for everything else to be given back.
  std::unique_ptr<char[]> take(std::size_t bytes);
  void give(std::unique_ptr<char[]> buffer, std::size_t bytes);
  std::uint64_t peak() const;

 private:
  const std::uint64_t limit_;
  const std::size_t recycled_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
  std::uint64_t peak_ = 0;
  std::vector<std::unique_ptr<char[]>> spare_;
};

// `count` buffers, each kept (with its capacity) from one job to the next: a job posted while
// all are out runs, in the order posted, once one is given back. Jobs run as the pool's bulk
// jobs. Nothing blocks, so a job may hand its buffer on to a strand that gives it back later.
class BufferSlots {
 public:
  using Job = std::function<void(std::vector<char> buffer)>;
  BufferSlots(TaskPool& pool, std::size_t count);
  BufferSlots(const BufferSlots&) = delete;
  BufferSlots& operator=(const BufferSlots&) = delete;

  void post(Job job);
  void give(std::vector<char> buffer);

 private:
  void run(Job job, std::vector<char> buffer);

  TaskPool& pool_;
  std::mutex mutex_;
  std::vector<std::vector<char>> free_;
  std::deque<Job> waiting_;
};

}  // namespace engine
