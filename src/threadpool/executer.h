// A named priority queue of tasks (smallest priority value first) run by at most `threads`
// workers at once, which deliver results, or the exception a task threw, through futures.
// The workers are turns on the process's pool (pool.h), named after this one while they run
// its tasks. The destructor runs every queued task before it returns (drops them when it
// has no workers). Any thread may add tasks; the queue has no limit, so submitters never
// block. A task of the pool must not wait for an Executer's tasks.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <type_traits>
#include <vector>

#include "threadpool/pool.h"

namespace threadpool {

class Executer {
 public:
  struct Task {
    struct IPromise {
      virtual ~IPromise() = default;
      virtual void complete() = 0;
    };

    std::unique_ptr<IPromise> work;
    long long priority = 0;

    // Reversed, so that the top of the queue is the smallest priority value.
    bool operator<(const Task& other) const { return priority > other.priority; }
  };

  template <typename T>
  struct Promise final : Task::IPromise {
    Promise(std::promise<T> p, std::function<T()> f) : promise(std::move(p)), fn(std::move(f)) {}
    void complete() override {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          promise.set_value();
        } else {
          promise.set_value(fn());
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }
    std::promise<T> promise;
    std::function<T()> fn;
  };

  // REQUIRES: threads >= 0.
  Executer(std::string name, int threads, Pool& pool = Pool::shared());
  ~Executer();
  Executer(const Executer&) = delete;
  Executer& operator=(const Executer&) = delete;

  // Allows `count` more workers at once (none when count <= 0).
  void addThreads(int count);

  template <typename F>
  auto addTask(F&& fn, long long priority) {
    using R = std::invoke_result_t<F>;
    return _addTask<R>(std::function<R()>(std::forward<F>(fn)), priority);
  }

  template <typename T>
  std::future<T> _addTask(std::function<T()> fn, long long priority) {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push(Task{std::make_unique<Promise<T>>(std::move(promise), std::move(fn)), priority});
      start = workers_ < allowed_;
      if (start) ++workers_;
    }
    if (start) startWorker();
    return future;
  }

 private:
  void startWorker();
  // One worker's turn: tasks until the queue is empty.
  void work();

  const std::string name_;
  Pool& pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int allowed_ = 0;
  int workers_ = 0;  // turns started and not yet over
  int named_ = 0;    // the next worker's number, for its thread's name
  std::priority_queue<Task, std::vector<Task>, std::less<Task>> queue_;
};

template <typename T>
class FutureTracker {
 public:
  void track(std::future<T> future) { futures_.push_back(std::move(future)); }

  // Every result in submission order; a stored exception is rethrown here.
  std::vector<T> consumeResults() {
    std::vector<std::future<T>> futures = std::move(futures_);
    futures_.clear();
    std::vector<T> results;
    results.reserve(futures.size());
    for (auto& f : futures) {
      if (f.valid()) results.push_back(f.get());
    }
    return results;
  }

 private:
  std::vector<std::future<T>> futures_;
};

template <typename T>
class Worker {
 public:
  Worker(std::string name, int threads) : executer_(std::move(name), threads) {}

  void addWork(std::function<T()> fn, long long priority) {
    tracker_.track(executer_.addTask(std::move(fn), priority));
  }
  std::vector<T> consumeResults() { return tracker_.consumeResults(); }

 private:
  // Declared first, destroyed last: the futures go before the threads are joined.
  Executer executer_;
  FutureTracker<T> tracker_;
};

}  // namespace threadpool
