#include "engine/index_buffer_standin.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

TEST(IndexBufferStandIn, FlushOnlyAppliesTheLatch) {
  IndexBuffer buffer = new_index_buffer();
  DurabilityLatch latch;
  EXPECT_TRUE(flush_index_buffer(buffer, latch).ok());
  latch.latch("Timer WAL sync failed: disk gone");
  EXPECT_EQ(error_of(flush_index_buffer(buffer, latch)),
            EngineError::durability_failure("database is read-only after serious durability "
                                            "failure: Timer WAL sync failed: disk gone")
                .debug_string());
}

TEST(IndexBufferStandIn, SpillSnapshotHasTheSpillFormatAndNothingPending) {
  auto snap = spill_index_buffer(new_index_buffer(), 32);
  ASSERT_TRUE(snap.ok());
  // Comparing text works because the JSON object keeps its keys in sorted order, whatever order
  // they were set in.
  EXPECT_EQ(snap->dump(),
            R"({"deletes":[],"dirty_saves":[],"format":"fenndb-index-buffer-spill-v1",)"
            R"("pending_mutations":0})");
}

}  // namespace
}  // namespace fenndb::engine
