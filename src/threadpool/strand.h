// Jobs of one owner run one at a time and in the order they were posted, on the threads of a
// pool: what a lock would give, without holding a thread while a job waits for its turn. A
// strand of long work posts its turns as bulk jobs (pool.h). Any thread may post.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "threadpool/pool.h"

namespace threadpool {

class Strand {
 public:
  explicit Strand(Pool& pool, bool bulk = false) : pool_(pool), bulk_(bulk) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // `owner` is kept alive until the job has run, and keeps the strand alive while it runs
  // jobs (it owns the strand, or lives no longer than it).
  void post(const std::shared_ptr<void>& owner, std::function<void()> job);

 private:
  void schedule(const std::shared_ptr<void>& owner);
  void drain(const std::shared_ptr<void>& owner);

  Pool& pool_;
  const bool bulk_;
  std::mutex mutex_;
  std::deque<std::pair<std::shared_ptr<void>, std::function<void()>>> jobs_;
  bool scheduled_ = false;
};

}  // namespace threadpool
