#include "engine/parallel_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fenndb::engine {
namespace {

TEST(ParallelParts, EveryPartRunsOnceAndAFailureComesBackAfterAllEnded) {
  for (size_t parts : {size_t{1}, size_t{2}, size_t{5}}) {
    std::vector<std::atomic<int>> runs(parts);
    run_in_parts(parts, [&](size_t p) { runs[p].fetch_add(1); });
    for (size_t p = 0; p < parts; ++p) EXPECT_EQ(runs[p].load(), 1) << parts << " " << p;
  }
  std::vector<std::atomic<int>> runs(4);
  EXPECT_THROW(run_in_parts(4,
                            [&](size_t p) {
                              runs[p].fetch_add(1);
                              if (p == 2) throw std::runtime_error("part 2");
                            }),
               std::runtime_error);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ParallelParts, PartsFollowTheItemsWithinTheLimits) {
  EXPECT_EQ(parts_for(0, 100, 4), 1u);
  EXPECT_EQ(parts_for(99, 100, 4), 1u);
  EXPECT_LE(parts_for(250, 100, 4), 2u);
  EXPECT_LE(parts_for(1'000'000, 100, 4), 4u);
  EXPECT_GE(parts_for(1'000'000, 100, 4), 1u);
}

// The pool starts no thread before it is needed, and a call whose pool is
// busy (its only worker held by another call's part) is still served: the
// caller takes every part itself. Calls from several threads at once each
// run their own parts once; the drop joins the workers.
TEST(WorkerPool, StartsLazilyAndACallOnABusyPoolRunsOnTheCaller) {
  std::optional<WorkerPool> pool(std::in_place, 1);
  EXPECT_EQ(pool->workers(), 0u);
  pool->run_in_parts(1, [](size_t) {});
  EXPECT_EQ(pool->workers(), 0u);

  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  // Both parts wait: one on the calling thread, one on the pool's only
  // worker, which is then held for certain.
  std::atomic<int> running{0};
  std::thread busy([&] {
    pool->run_in_parts(2, [&](size_t) {
      if (running.fetch_add(1) + 1 == 2) held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();
  // With the worker held, this call runs every part on its own thread.
  std::vector<std::atomic<int>> runs(6);
  const std::thread::id me = std::this_thread::get_id();
  std::atomic<int> here{0};
  pool->run_in_parts(6, [&](size_t p) {
    runs[p].fetch_add(1);
    if (std::this_thread::get_id() == me) here.fetch_add(1);
  });
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(here.load(), 6);
  release.set_value();
  busy.join();
  EXPECT_EQ(pool->workers(), 1u);

  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> counts(4);
  for (auto& c : counts) c = std::vector<std::atomic<int>>(50);
  for (size_t t = 0; t < counts.size(); ++t) {
    callers.emplace_back(
        [&, t] { pool->run_in_parts(50, [&](size_t p) { counts[t][p].fetch_add(1); }); });
  }
  for (std::thread& c : callers) c.join();
  for (auto& c : counts) {
    for (auto& r : c) EXPECT_EQ(r.load(), 1);
  }
  pool.reset();  // joins; a hang here fails the test by its timeout
}

TEST(WorkerPool, AFailureComesBackAfterEveryPartEnded) {
  WorkerPool pool(3);
  std::vector<std::atomic<int>> runs(8);
  EXPECT_THROW(pool.run_in_parts(8,
                                 [&](size_t p) {
                                   runs[p].fetch_add(1);
                                   if (p == 5) throw std::runtime_error("part 5");
                                 }),
               std::runtime_error);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

}  // namespace
}  // namespace fenndb::engine
