/*
 * Tests the pool through its public calls, using a gate to hold works in place so that the counts
 * and the order are predictable. The results the works write are read only after wait or finish
 * has returned, when no work is running any more.
 */
#include "foundation/beside_work.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

using std::chrono::milliseconds;

// A gate the works wait at until the test opens it (or their token stops).
struct Gate {
  std::mutex mutex;
  // The plain condition variable has no wait that takes a stop token; this one does.
  std::condition_variable_any opened_cv;
  bool opened = false;
  void open() {
    {
      const std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
  void pass(const std::stop_token& token) {
    std::unique_lock lock(mutex);
    // Returns on opening or on a stop request. Without the token, finish would wait forever to
    // join a thread held at a gate that stays shut.
    opened_cv.wait(lock, token, [this] { return opened; });
  }
};

TEST(BesideWork, RunsOffTheCallersThreadAndIsWaitedFor) {
  BesideWorks works;
  // Starts as true, so the check below also fails if the work never ran.
  std::atomic<bool> same_thread{true};
  const std::thread::id caller = std::this_thread::get_id();
  ASSERT_TRUE(
      works.start([&](std::stop_token) { same_thread = std::this_thread::get_id() == caller; }));
  EXPECT_TRUE(works.wait(milliseconds(5000)));
  EXPECT_FALSE(same_thread);
  EXPECT_EQ(works.count(), 0u);
}

TEST(BesideWork, AtMostItsThreadsRunAtOnce) {
  BesideWorks works(2);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(works.start([&](std::stop_token token) {
      const int now = ++running;
      int seen = most;
      // Raises the maximum to this count. A failed exchange reloads seen, so the loop ends once
      // another thread has stored a value at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.pass(token);
      --running;
    }));
  }
  // No work can end while the gate is shut, so all five count, whether running or queued.
  EXPECT_EQ(works.count(), 5u);
  EXPECT_FALSE(works.wait(milliseconds(50)));
  gate.open();
  EXPECT_TRUE(works.wait(milliseconds(5000)));
  EXPECT_LE(most.load(), 2);
}

TEST(BesideWork, QueuedWorksRunInTheOrderTheyCame) {
  // One thread, so that the order in which works start is the queue's alone.
  BesideWorks works(1);
  Gate gate;
  std::mutex order_mutex;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(works.start([&, i](std::stop_token token) {
      // The first work holds the only thread until the gate opens, so the other three are all
      // queued before one of them can run.
      if (i == 0) gate.pass(token);
      const std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
  }
  gate.open();
  EXPECT_TRUE(works.wait(milliseconds(5000)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BesideWork, FinishStopsWhatStillRunsDropsWhatWaitsAndRefusesMore) {
  BesideWorks works(1);
  Gate never;
  std::atomic<bool> stopped{false};
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(works.start([&](std::stop_token token) {
    never.pass(token);
    stopped = token.stop_requested();
  }));
  ASSERT_TRUE(works.start([&](std::stop_token) { queued_ran = true; }));
  // After 20 ms one work is held at the gate and one is queued behind it, so 1 + 1 = 2 are left.
  EXPECT_EQ(works.finish(milliseconds(20)), 2u);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(works.start([](std::stop_token) {}));
  EXPECT_EQ(works.count(), 0u);
}

TEST(BesideWork, AWorkThatThrowsLeavesTheThreadServing) {
  BesideWorks works(1);
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(works.start([](std::stop_token) { throw std::runtime_error("planted"); }));
  ASSERT_TRUE(works.start([&](std::stop_token) { second_ran = true; }));
  EXPECT_TRUE(works.wait(milliseconds(5000)));
  // With a single thread, the second work can run only if that thread outlived the exception.
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(works.finish(milliseconds(0)), 0u);
}

}  // namespace
}  // namespace tamrel
