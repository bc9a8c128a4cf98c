#include "engine/parallel_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

}  // namespace
}  // namespace fenndb::engine
