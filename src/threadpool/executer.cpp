#include "threadpool/executer.h"

#include "util/thread_name.h"

namespace threadpool {

Executer::Executer(std::string name, int threads) : name_(std::move(name)) {
  try {
    addThreads(threads);
  } catch (...) {
    stop();
    throw;
  }
}

Executer::~Executer() { stop(); }

void Executer::addThreads(int count) {
  for (int i = 0; i < count; ++i) {
    const std::string threadName = "threadpool_" + name_ + "_" + std::to_string(i);
    threads_.emplace_back([this, threadName] {
      utils::set_thread_name(threadName);
      run();
    });
  }
}

void Executer::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Executer::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      // The queue hands out const references; the task is moved out before it is popped.
      task = std::move(const_cast<Task&>(queue_.top()));
      queue_.pop();
    }
    task.work->complete();
  }
}

}  // namespace threadpool
