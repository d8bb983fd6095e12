#include "threadpool/strand.h"

namespace threadpool {

void Strand::post(const std::shared_ptr<void>& owner, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(owner, std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
  }
  schedule(owner);
}

void Strand::schedule(const std::shared_ptr<void>& owner) {
  auto turn = [this, owner] { drain(owner); };
  if (bulk_) {
    pool_.postBulk(std::move(turn));
  } else {
    pool_.post(std::move(turn));
  }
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
  schedule(owner);
}

}  // namespace threadpool
