/*
 * Checks Notify with blocked threads and callbacks: notify_waiters wakes those already registered
 * and stores nothing, while notify_one stores a single wake-up if nobody waits.
 */
#include "api/notify.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace fenndb::api {
namespace {

// Polls without a deadline. Notifying before a thread has registered could leave it blocked, and
// join would hang.
void wait_for_waiters(const Notify& n, size_t count) {
  while (n.waiter_count() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(Notify, NotifyWaitersWakesEveryoneWaitingAndKeepsNothing) {
  Notify n;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
    n.wait();
    ++woke;
  });
  int callbacks = 0;
  n.on_notify([&] { ++callbacks; });
  // Four waiters: three threads and the callback.
  wait_for_waiters(n, 4);
  n.notify_waiters();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(20)));
}

TEST(Notify, NotifyOneKeepsOneWakeUpAndSeveralCountAsOne) {
  Notify n;
  n.notify_one();
  n.notify_one();
  // Takes the one stored wake-up; the second notify_one added nothing, so the next wait times out.
  EXPECT_TRUE(n.wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(20)));

  std::atomic<bool> woke{false};
  std::thread t([&] {
    n.wait();
    woke = true;
  });
  wait_for_waiters(n, 1);
  n.notify_one();
  t.join();
  EXPECT_TRUE(woke);
  // The blocked waiter took the wake-up: nothing is left over.
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace fenndb::api
