// A fixed pool of named worker threads taking tasks from a priority queue (smallest
// priority value first) and delivering results, or the exception a task threw, through
// futures. The destructor runs every queued task before it returns. Any thread may add
// tasks; the queue has no limit, so submitters never block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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

  // REQUIRES: threads >= 0. Raises std::system_error when a thread cannot be started, after
  // stopping the threads already running.
  Executer(std::string name, int threads);
  ~Executer();
  Executer(const Executer&) = delete;
  Executer& operator=(const Executer&) = delete;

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
    {
      std::lock_guard lock(mutex_);
      queue_.push(Task{std::make_unique<Promise<T>>(std::move(promise), std::move(fn)), priority});
    }
    wake_.notify_one();
    return future;
  }

 private:
  void run();
  void stop();

  std::string name_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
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

  void addWork(std::function<T()> fn, long long priority) { tracker_.track(executer_.addTask(std::move(fn), priority)); }
  std::vector<T> consumeResults() { return tracker_.consumeResults(); }

 private:
  // Declared first, destroyed last: the futures go before the threads are joined.
  Executer executer_;
  FutureTracker<T> tracker_;
};

}  // namespace threadpool
