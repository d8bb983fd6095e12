// The pool, its strands and the byte budget: a strand's jobs run one at a time and in order
// whatever thread posts them; a short job is not held up by long ones; the budget grants in
// the order it promises, never lends more than it has, and tells a waiter that must not block
// once its bytes are free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "threadpool/byte_budget.h"
#include "threadpool/pool.h"
#include "threadpool/strand.h"

namespace {

using namespace std::chrono_literals;

TEST(Strand, JobsRunOneAtATimeInTheOrderPosted) {
  threadpool::Pool pool(4);
  struct Owned {
    explicit Owned(threadpool::Pool& p) : strand(p) {}
    threadpool::Strand strand;
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false;
  };
  constexpr int strands = 8;
  constexpr int jobs = 2000;
  std::vector<std::shared_ptr<Owned>> owners;
  for (int s = 0; s < strands; ++s) owners.push_back(std::make_shared<Owned>(pool));
  std::atomic<int> done{0};
  std::promise<void> all;
  // Two threads post to every strand, each its own numbers in order: each one's numbers come
  // out in order, and never two jobs of one strand at once.
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < jobs; ++i) {
        for (const auto& o : owners) {
          o->strand.post(o, [&, o = o.get(), value = t * jobs + i] {
            if (o->inside.fetch_add(1) != 0) o->overlapped = true;
            o->order.push_back(value);
            o->inside.fetch_sub(1);
            if (done.fetch_add(1) + 1 == 2 * jobs * strands) all.set_value();
          });
        }
      }
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  for (const auto& o : owners) {
    EXPECT_FALSE(o->overlapped);
    ASSERT_EQ(o->order.size(), 2u * jobs);
    int last[2] = {-1, jobs - 1};
    for (const int v : o->order) {
      const int poster = v / jobs;
      EXPECT_GT(v, last[poster]);
      last[poster] = v;
    }
  }
}

// A job is not held up by long ones: a sleeping thread takes it while the others are busy,
// and a thread that comes free takes an ordinary job before the bulk jobs waiting.
TEST(Pool, AShortJobDoesNotWaitBehindLongOnes) {
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  {
    threadpool::Pool pool(2);
    std::promise<void> started;
    pool.postBulk([&, gate] {
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    // The long job still holds its thread.
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    release.set_value();
  }
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> go;
  const std::shared_future<void> opened = go.get_future().share();
  {
    threadpool::Pool pool(1);
    std::promise<void> busy;
    pool.postBulk([&, opened] {
      busy.set_value();
      opened.wait();
    });
    busy.get_future().wait();
    for (int i = 0; i < 4; ++i) {
      pool.postBulk([&] {
        std::lock_guard lock(m);
        order.emplace_back("long");
      });
    }
    pool.post([&] {
      std::lock_guard lock(m);
      order.emplace_back("short");
    });
    go.set_value();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"short", "long", "long", "long", "long"}));
}

TEST(Pool, DestructionRunsEveryPostedJobAndWithoutThreadsJobsRunWherePosted) {
  std::atomic<int> ran{0};
  {
    threadpool::Pool pool(3);
    for (int i = 0; i < 5000; ++i) (i % 2 ? pool.post([&] { ++ran; }) : pool.postBulk([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 5000);
  threadpool::Pool none(0);
  const auto here = std::this_thread::get_id();
  std::thread::id where;
  none.post([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, here);
}

TEST(ByteBudget, GrantsWhatFitsOldestFirstAndALargeRequestOnceNothingIsHeld) {
  threadpool::ByteBudget budget(10);
  std::vector<std::string> granted;
  std::mutex m;
  auto waiter = [&](const char* name) {
    return [&, name] {
      std::lock_guard lock(m);
      granted.emplace_back(name);
    };
  };
  EXPECT_TRUE(budget.takeOrWait(8, waiter("unused")));
  EXPECT_FALSE(budget.takeOrWait(5, waiter("five")));
  EXPECT_FALSE(budget.takeOrWait(30, waiter("thirty")));
  // Small requests fill the gap beside a large one that waits.
  EXPECT_TRUE(budget.tryTake(2));
  EXPECT_FALSE(budget.tryTake(1));
  EXPECT_FALSE(budget.takeOrWait(3, waiter("three")));
  EXPECT_EQ(budget.inUse(), 10u);
  // 8 back: five and three fit together; thirty waits for them.
  budget.give(8);
  EXPECT_EQ(granted, (std::vector<std::string>{"five", "three"}));
  budget.give(2);
  budget.give(5);
  EXPECT_EQ(granted.size(), 2u);
  budget.give(3);
  EXPECT_EQ(granted, (std::vector<std::string>{"five", "three", "thirty"}));
  EXPECT_EQ(budget.inUse(), 30u);
  EXPECT_EQ(budget.peak(), 30u);
  budget.give(30);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(ByteBudget, NeverLendsMoreThanItHas) {
  threadpool::ByteBudget budget(100);
  std::atomic<std::uint64_t> inUse{0};
  std::atomic<std::uint64_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t want = static_cast<std::uint64_t>((t * 37 + i * 11) % 60 + 1);
        const threadpool::BudgetShare share(budget, want);
        const std::uint64_t now = inUse += want;
        std::uint64_t seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        inUse -= want;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 100u);
  EXPECT_LE(budget.peak(), 100u);
  EXPECT_EQ(budget.inUse(), 0u);
}

// A thread that must not block (libcurl's) asks and is told: take() sleeps, takeOrWait()
// returns at once, and both are served as bytes come back.
TEST(ByteBudget, AWaiterThatMustNotBlockIsToldWhenRoomComes) {
  threadpool::ByteBudget budget(4);
  budget.take(4);
  std::atomic<bool> sleeperGot{false};
  std::thread sleeper([&] {
    budget.take(2);
    sleeperGot = true;
  });
  std::promise<std::thread::id> told;
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(budget.takeOrWait(2, [&] { told.set_value(std::this_thread::get_id()); }));
  EXPECT_FALSE(sleeperGot);
  std::thread giver([&] { budget.give(4); });
  const auto giverId = giver.get_id();
  giver.join();
  sleeper.join();
  EXPECT_TRUE(sleeperGot);
  auto where = told.get_future();
  ASSERT_EQ(where.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(where.get(), giverId) << "told on the thread that made room";
  EXPECT_EQ(budget.inUse(), 4u);
}

}  // namespace
