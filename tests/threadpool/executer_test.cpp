/*
 * Checks a thread pool that runs queued tasks by priority and hands back results or exceptions
 * through futures, and a Worker that gathers the results of many tasks in one call. Tests hold
 * threads back with a gate or let the pool go out of scope to make the order and the end of work
 * certain.
 */
#include "threadpool/executer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(Executer, WithoutThreadsTasksQueueButNeverRun) {
  std::atomic<int> ran{0};
  // Declared outside the scope to outlive the pool: the task is dropped unrun with it, and the
  // future then reports a broken promise instead of waiting forever.
  std::future<void> f;
  {
    threadpool::Executer pool("idle", 0);
    f = pool.addTask([&] { ++ran; }, 1);
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  }
  EXPECT_EQ(ran.load(), 0);
  try {
    f.get();
    ADD_FAILURE() << "expected a broken promise";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(Executer, SmallestPriorityRunsFirst) {
  threadpool::Executer pool("order", 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex m;
  std::vector<long long> order;
  // Priority 0 puts this ahead of 5, 1, 3 and 9 even if the thread starts late. Should -2 get in
  // before it, the recorded order is still the expected one.
  pool.addTask([gate] { gate.wait(); }, 0);  // keeps the only thread busy while the rest queue
  std::vector<std::future<void>> done;
  for (long long p : {5, 1, 3, 9, -2}) {
    done.push_back(pool.addTask(
        [&, p] {
          std::lock_guard lock(m);
          order.push_back(p);
        },
        p));
  }
  release.set_value();
  // Waiting for all of them makes it sound to read `order` without the lock, and no task is left
  // to use it once it is destroyed, which happens before the pool is.
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<long long>{-2, 1, 3, 5, 9}));
}

TEST(Executer, ExceptionsTravelThroughFuturesAndTheWorkerGoesOn) {
  threadpool::Worker<int> worker("throwing", 1);
  worker.addWork([]() -> int { throw std::runtime_error("hash failed"); }, 1);
  worker.addWork([] { return 7; }, 2);
  EXPECT_THROW(worker.consumeResults(), std::runtime_error);

  threadpool::Executer pool("after", 1);
  auto bad = pool.addTask([]() -> int { throw std::logic_error("x"); }, 1);
  // The pool has one thread, so 42 can come only from the thread that ran the throwing task.
  auto good = pool.addTask([] { return 42; }, 2);
  EXPECT_THROW(bad.get(), std::logic_error);
  EXPECT_EQ(good.get(), 42);
}

TEST(Executer, DestructionRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  {
    threadpool::Executer pool("drain", 4);
    for (int i = 0; i < 10000; ++i) pool.addTask([&] { ++ran; }, i % 17);
  }
  EXPECT_EQ(ran.load(), 10000);
}

TEST(Worker, ResultsComeInSubmissionOrder) {
  threadpool::Worker<int> worker("results", 8);
  // The priorities fall from 1000 to 1, so later work is favoured and the results cannot be in
  // order just because the tasks ran that way.
  for (int i = 0; i < 1000; ++i) worker.addWork([i] { return i * i; }, 1000 - i);
  const std::vector<int> results = worker.consumeResults();
  ASSERT_EQ(results.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i * i);
  // The first call took the results away, so a second one finds none.
  EXPECT_TRUE(worker.consumeResults().empty());

  threadpool::Worker<int> unused("unused", 2);
  EXPECT_TRUE(unused.consumeResults().empty());
}

TEST(Executer, ThreadsAreNamedAfterThePool) {
  threadpool::Executer pool("sha1_worker", 1);
  auto name = pool.addTask(
      [] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
      },
      0);
  EXPECT_EQ(name.get(), "threadpool_sha1");  // the system keeps 15 bytes of "threadpool_sha1_worker_0"
}

}  // namespace
