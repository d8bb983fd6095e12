#include "threadpool/executer.h"

#include "util/thread_name.h"

namespace threadpool {

Executer::Executer(std::string name, int threads, Pool& pool) : name_(std::move(name)), pool_(pool) {
  addThreads(threads);
}

Executer::~Executer() {
  std::unique_lock lock(mutex_);
  if (allowed_ == 0) return;  // the queued tasks go with their promises, never run
  idle_.wait(lock, [this] { return workers_ == 0 && queue_.empty(); });
}

void Executer::addThreads(int count) {
  if (count <= 0) return;
  int start = 0;
  {
    std::lock_guard lock(mutex_);
    allowed_ += count;
    while (workers_ < allowed_ && static_cast<std::size_t>(workers_ + start) < queue_.size()) ++start;
    workers_ += start;
  }
  for (int i = 0; i < start; ++i) startWorker();
}

void Executer::startWorker() {
  // Long work: the pool's short jobs go first.
  pool_.postBulk([this] { work(); });
}

void Executer::work() {
  const std::string poolName = utils::thread_name();
  std::unique_lock lock(mutex_);
  const int number = named_++ % allowed_;
  lock.unlock();
  utils::set_thread_name("threadpool_" + name_ + "_" + std::to_string(number));
  lock.lock();
  while (!queue_.empty()) {
    // The queue hands out const references; the task is moved out before it is popped.
    Task task = std::move(const_cast<Task&>(queue_.top()));
    queue_.pop();
    lock.unlock();
    task.work->complete();
    task = Task{};
    lock.lock();
  }
  lock.unlock();
  utils::set_thread_name(poolName);
  lock.lock();
  --workers_;
  // Notified under the lock: the destructor may end the object as soon as it sees no worker.
  idle_.notify_all();
}

}  // namespace threadpool
