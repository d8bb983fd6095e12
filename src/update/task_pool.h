// A few threads that run jobs in the order they are posted, strands that run the jobs of one
// owner one at a time and in order on them, and a byte budget that makes a producer wait
// while too many bytes are on their way through the jobs. Any thread may post, take or give.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TaskPool {
 public:
  // At least one thread; without any (the platform refused them all) jobs run as posted.
  explicit TaskPool(unsigned threads);
  // Runs every job already posted, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Strand {
 public:
  explicit Strand(TaskPool& pool) : pool_(pool) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // `owner` keeps the strand alive until its jobs have run.
  void post(const std::shared_ptr<void>& owner, std::function<void()> job);

 private:
  void drain(const std::shared_ptr<void>& owner);

  TaskPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  // Waits while taking `bytes` would pass the limit; a single taker larger than the limit
  // waits for everything else to be given back.
  void take(std::uint64_t bytes);
  void give(std::uint64_t bytes);
  std::uint64_t peak() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
  std::uint64_t peak_ = 0;
};
