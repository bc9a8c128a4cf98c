/*
 * Exercises the count of running operations that lets a shutdown wait for them. A thread's first
 * guard on an ActiveOperations is counted under its label, guards it takes while inside are nested
 * and uncounted, and releasing the counted one can wake a waiter. After begin_shutdown, new
 * outermost calls are refused while nested ones go on. Where an operation must be open on another
 * thread, latches fix the order before the state is read.
 */
#include "engine/operation_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace fenndb::engine {
namespace {

using Ops = std::vector<std::pair<std::string, uint64_t>>;

TEST(OperationGuard, OuterGuardIsCountedInnerGuardOnSameThreadIsNested) {
  ActiveOperations ops;
  auto outer = enter_operation(ops, "store_entry");
  ASSERT_TRUE(outer.ok());
  EXPECT_TRUE(outer->counted());
  {
    auto inner = enter_operation(ops, "get_entry");
    ASSERT_TRUE(inner.ok());
    EXPECT_FALSE(inner->counted());
    EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{{"store_entry", 1}}, 1, false}));
  }
  // Releasing the nested guard leaves the outer one counted and the thread
  // still inside: another call is nested again.
  EXPECT_FALSE(enter_operation(ops, "has_entry")->counted());
  EXPECT_EQ(ops.snapshot().active_operations, 1u);
}

TEST(OperationGuard, NestedCallSurvivesShutdownThatRefusesOtherThreads) {
  ActiveOperations ops;
  auto outer = enter_operation(ops, "store_entry");
  ASSERT_TRUE(outer.ok());
  ops.begin_shutdown();

  auto inner = enter_operation(ops, "get_entry");
  ASSERT_TRUE(inner.ok());
  EXPECT_FALSE(inner->counted());
  // Nesting belongs to the thread that holds the outer guard, so the refusal can only be seen from
  // another thread.
  std::thread([&] {
    auto other = enter_operation(ops, "get_entry");
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.error().is(EngineError::Kind::ShuttingDown));
    // The refused thread keeps no trace: it is refused again, not nested.
    EXPECT_FALSE(enter_operation(ops, "get_entry").ok());
  }).join();
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{{"store_entry", 1}}, 1, true}));
}

TEST(OperationGuard, OutermostCallAfterShutdownIsRefused) {
  ActiveOperations ops;
  ops.begin_shutdown();
  auto g = enter_operation(ops, "head_hash");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().to_string(), "Storage engine is shutting down");
  // Shutdown's own nested guard is admitted, and so is what it calls.
  OperationGuard shutdown = ops.enter_nested("shutdown");
  EXPECT_FALSE(shutdown.counted());
  EXPECT_TRUE(enter_operation(ops, "flush_batch").ok());
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{}, 0, true}));
}

TEST(OperationGuard, CountsPerLabelAcrossThreadsAndWakesWaiterWhenIdle) {
  ActiveOperations ops;
  // All three workers count down only once their guards are held, and keep them until release
  // opens, so the snapshot in between cannot vary with scheduling.
  std::latch entered(3);
  std::latch release(1);
  auto worker = [&](const char* label) {
    auto g = enter_operation(ops, label);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g->counted());
    entered.count_down();
    release.wait();
  };
  std::thread a(worker, "get_entry");
  std::thread b(worker, "get_entry");
  std::thread c(worker, "store_entry");
  entered.wait();
  EXPECT_EQ(ops.snapshot(),
            (ActiveOperationsSnapshot{{{"get_entry", 2}, {"store_entry", 1}}, 3, false}));

  ActiveOperationsSnapshot after;
  // The waiter may start before or after the workers leave; either way it must end with an empty
  // record. The shutdown flag stays false, because waiting does not begin a shutdown.
  std::thread waiter([&] { after = ops.wait_for_active_operations(3600); });
  release.count_down();
  a.join();
  b.join();
  c.join();
  waiter.join();  // returns only when woken: the deadline is an hour away
  EXPECT_EQ(after, (ActiveOperationsSnapshot{{}, 0, false}));
}

TEST(OperationGuard, FailedOperationReleasesItsGuard) {
  ActiveOperations ops;
  auto lookup = [&]() -> EngineResult<int> {
    // The guard moves out of the result into g, so the early return with an error releases it just
    // as a normal return would.
    auto g = FENNDB_TRY(enter_operation(ops, "get_entry"));
    return EngineError::not_found("abc");
  };
  EXPECT_TRUE(lookup().error().is(EngineError::Kind::NotFound));
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{}, 0, false}));
  EXPECT_TRUE(enter_operation(ops, "get_entry")->counted());  // not nested: the thread left
}

// Being inside is tracked per ActiveOperations: holding a guard on the first must not make the
// call on the second nested, or the second engine's shutdown would not wait for it.
TEST(OperationGuard, TwoEnginesOnOneThreadAreCountedSeparately) {
  ActiveOperations first, second;
  auto a = enter_operation(first, "store_entry");
  auto b = enter_operation(second, "get_entry");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->counted());
  EXPECT_TRUE(b->counted());
  EXPECT_NE(first.identity(), second.identity());
}

TEST(OperationGuard, MovedGuardReleasesOnce) {
  ActiveOperations ops;
  {
    auto r = enter_operation(ops, "update_head");
    ASSERT_TRUE(r.ok());
    OperationGuard g = std::move(r).value();
    // Three objects, r, g and h, are destroyed at the end of this block, but only h still owns the
    // operation; the count must drop from 1 to 0 once.
    OperationGuard h = std::move(g);
    EXPECT_EQ(ops.snapshot().active_operations, 1u);
  }
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{}, 0, false}));
}

TEST(ActiveOperations, WaitReturnsAtOnceWhenIdleOrAskedNotToWait) {
  ActiveOperations ops;
  ops.begin_shutdown();
  // Nothing open: an hour-long wait returns at once.
  EXPECT_EQ(ops.wait_for_active_operations(3600), (ActiveOperationsSnapshot{{}, 0, true}));

  ActiveOperations busy;
  std::latch entered(1), done(1);
  std::thread t([&] {
    auto g = enter_operation(busy, "store_entry");
    entered.count_down();
    done.wait();
  });
  entered.wait();
  busy.begin_shutdown();
  // A wait of zero seconds reports what is still open instead of blocking. The worker is held by
  // the done latch, so store_entry is certain to be in the result.
  EXPECT_EQ(busy.wait_for_active_operations(0),
            (ActiveOperationsSnapshot{{{"store_entry", 1}}, 1, true}));
  done.count_down();
  t.join();
}

TEST(ActiveOperations, HugeWaitIsBoundedAndStillWaits) {
  // A wait whose deadline overflowed would return at once with the operation
  // still open.
  ActiveOperations ops;
  std::latch entered(1);
  std::thread t([&] {
    auto g = enter_operation(ops, "flush_batch");
    entered.count_down();
    // Keeps the operation open for a while after the main thread goes on to wait, so a wait that
    // returned early would report flush_batch still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  entered.wait();
  EXPECT_EQ(ops.wait_for_active_operations(UINT64_MAX), (ActiveOperationsSnapshot{{}, 0, false}));
  t.join();
}

TEST(ActiveOperations, PoisonedRecordRefusesOperationsAndReportsNothingOpen) {
  ActiveOperations ops;
  auto open = enter_operation(ops, "store_entry");
  ASSERT_TRUE(open.ok());
  ops.TEST_poison();
  // This thread already holds a guard, so an outermost call has to come from a fresh one.
  std::thread([&] {
    auto g = enter_operation(ops, "get_entry");
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().to_string(), "IO error: poisoned lock: another task failed inside");
  }).join();
  // The guard in open is still held here, yet a poisoned record reports no operations and shutdown
  // as true, so the hour-long wait below returns without waiting for it.
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{}, 0, true}));
  EXPECT_EQ(ops.wait_for_active_operations(3600), (ActiveOperationsSnapshot{{}, 0, true}));
  ops.begin_shutdown();  // changes nothing, does not fail
}

TEST(ActiveOperations, ShutdownWaitSeesEveryAdmittedOperation) {
  // Threads enter and leave as fast as they can while shutdown begins: once
  // the wait reports nothing open, no admitted operation may still run, and
  // none may be admitted after.
  for (int round = 0; round < 20; ++round) {
    ActiveOperations ops;
    std::atomic<int> inside{0};
    std::atomic<bool> admitted_after_wait{false};
    std::atomic<bool> waited{false};
    // Shutdown begins only after all four threads are running, so that it overlaps with their
    // entering and leaving.
    std::latch started(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const char* label = t % 2 == 0 ? "get_entry" : "has_entry";
        started.count_down();
        for (;;) {
          auto g = enter_operation(ops, label);
          // Refusal is the loop's only exit, so the joins below also depend on shutdown turning
          // every thread away.
          if (!g.ok()) {
            EXPECT_TRUE(g.error().is(EngineError::Kind::ShuttingDown));
            return;
          }
          // waited is set only after the wait has returned. A thread that holds a guard and reads
          // true was therefore admitted too late or missed by the wait, and both are failures.
          if (waited.load()) admitted_after_wait = true;
          inside.fetch_add(1);
          inside.fetch_sub(1);
        }
      });
    }
    started.wait();
    ops.begin_shutdown();
    const ActiveOperationsSnapshot open = ops.wait_for_active_operations(3600);
    waited = true;
    EXPECT_EQ(open, (ActiveOperationsSnapshot{{}, 0, true}));
    EXPECT_EQ(inside.load(), 0);
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(admitted_after_wait.load());
  }
}

TEST(ActiveOperations, ManyLabelsAndOneLabelWrittenTwiceAreEachCountedOnce) {
  // More labels than the record has counters for, and one text held at two
  // addresses: the snapshot lists each text once with its whole count.
  ActiveOperations ops;
  // The list is complete before any string_view into it is taken, since growing the vector would
  // move the strings. Three-digit suffixes make text order the same as loop order, which lets
  // expected be built without sorting.
  std::vector<std::string> labels;
  for (int i = 0; i < 40; ++i) labels.push_back("op_" + std::to_string(100 + i));
  // A copy has its own storage, so the text op_103 is entered from two addresses and must be
  // merged by content.
  const std::string again = labels[3];
  std::latch entered(labels.size() + 1), release(1);
  std::vector<std::thread> threads;
  auto hold = [&](std::string_view label) {
    auto g = enter_operation(ops, label);
    ASSERT_TRUE(g.ok());
    entered.count_down();
    release.wait();
  };
  for (const std::string& label : labels) threads.emplace_back(hold, std::string_view(label));
  threads.emplace_back(hold, std::string_view(again));
  entered.wait();
  Ops expected;
  // 39 labels held once and op_103 held twice give the 41 operations in the snapshot.
  for (const std::string& label : labels) expected.emplace_back(label, label == again ? 2 : 1);
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{expected, 41, false}));

  ActiveOperationsSnapshot after;
  std::thread waiter([&] { after = ops.wait_for_active_operations(3600); });
  release.count_down();
  for (std::thread& t : threads) t.join();
  waiter.join();
  EXPECT_EQ(after, (ActiveOperationsSnapshot{{}, 0, false}));
  EXPECT_EQ(ops.snapshot(), (ActiveOperationsSnapshot{{}, 0, false}));
}

}  // namespace
}  // namespace fenndb::engine
