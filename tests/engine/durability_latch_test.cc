/*
 * Checks the latch that turns a database read-only: the first latch call returns true and fixes
 * the reason, and check_writable then refuses with a DurabilityFailure that quotes that reason.
 */
#include "engine/durability_latch.h"

#include <gtest/gtest.h>

namespace fenndb::engine {
namespace {

TEST(DurabilityLatch, FirstReasonStaysAndRefusesWrites) {
  DurabilityLatch latch;
  EXPECT_EQ(check_not_latched(latch), std::nullopt);
  EXPECT_TRUE(latch.check_writable().ok());

  EXPECT_TRUE(latch.latch("Timer WAL sync failed: IO error: disk gone"));
  EXPECT_FALSE(latch.latch("Timer header update failed: later"));
  EXPECT_EQ(check_not_latched(latch), "Timer WAL sync failed: IO error: disk gone");

  auto w = latch.check_writable();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(EngineError::Kind::DurabilityFailure));
  EXPECT_EQ(w.error().to_string(),
            "Durability failure: database is read-only after serious durability failure: "
            "Timer WAL sync failed: IO error: disk gone");
}

TEST(DurabilityLatch, PoisonedMutexReadsAsNotLatchedAndSetsNothing) {
  DurabilityLatch latch;
  // Once poisoned, latch() returns false just as it does for a repeat, yet check_writable still
  // passes because no reason was stored.
  latch.TEST_poison();
  EXPECT_FALSE(latch.latch("x: y"));
  EXPECT_EQ(check_not_latched(latch), std::nullopt);
  EXPECT_TRUE(latch.check_writable().ok());
}

}  // namespace
}  // namespace fenndb::engine
