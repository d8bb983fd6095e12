// The worker threads of the process: one pool, made at its first use with as many threads as
// the processors the process may use (at least 2), on which every job of the program runs:
// the engine's strands, decoding, hashing, the named priority pools (executer.h). Jobs run
// in the order they are posted; bulk jobs (long work) run only while no other job waits, so
// that short jobs never queue behind them. A job must not wait for another job of the pool:
// every thread could be waiting. Any thread may post.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace threadpool {

// The one place that decides how many threads work: the processors the process may use,
// at least 2 (one job may wait on the disk while another computes), at most 16.
unsigned defaultThreads();

class Pool {
 public:
  using Job = std::function<void()>;

  // Without threads (0, or the platform refused them all) a job runs where it is posted.
  explicit Pool(unsigned threads);
  // Runs every job already posted, then joins the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The process's pool, made with defaultThreads() at the first call.
  static Pool& shared();

  void post(Job job);
  void postBulk(Job job);
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void post(Job job, bool bulk);
  void work(unsigned index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::deque<Job> bulk_;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // threads asleep
  std::vector<std::thread> threads_;
};

}  // namespace threadpool
