/*
 * Covers the engine's counters from single updates to their initial measurement. EngineCounters is
 * a fixed set of values changed by several threads at once, CountersCell hands out shared
 * ownership of the current set, and measure_engine_counters builds a new set from the index
 * entries, the live tree and the void bytes. A source that fails leaves its counters at zero
 * instead of failing the measurement.
 */
#include "engine/engine_counters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/log.h"

namespace fenndb::engine {
namespace {

// Every entry gets the same hash and offset, so only the type byte and the length can influence a
// count.
KvEntry kv(uint8_t type_flags, uint32_t length) {
  return KvEntry{Bytes(32, 1), 66048, length, type_flags};
}

TEST(EngineCounters, SaturatingSubtractionStopsAtZero) {
  struct Case {
    uint64_t start, take, left, taken;
  };
  // The return value is what was really taken off, not what was asked for: 3 - 5 leaves 0 and
  // returns 3.
  const Case cases[] = {
      {10, 3, 7, 3}, {3, 3, 0, 3}, {3, 5, 0, 3}, {0, 1, 0, 0}, {UINT64_MAX, 1, UINT64_MAX - 1, 1}};
  for (const Case& c : cases) {
    EngineCounters k;
    k.set(Counter::kLiveFiles, c.start);
    EXPECT_EQ(k.sub_saturating(Counter::kLiveFiles, c.take), c.taken) << c.start << " - " << c.take;
    EXPECT_EQ(k.get(Counter::kLiveFiles), c.left) << c.start << " - " << c.take;
  }
}

// Many threads lowering one counter by more than it holds in total: it ends
// at 0, never wraps, and exactly its starting value is taken off.
TEST(EngineCounters, ConcurrentDecrementsStopAtZero) {
  EngineCounters k;
  const uint64_t start = 10'007;
  k.set(Counter::kLogicalBytes, start);
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Amounts run from 1 to 5 and average 3, so the threads ask for 8 * 2000 * 3 = 48000 in
        // total, well above 10007. Summing the returned amounts shows that no unit was taken twice
        // or lost.
        taken += k.sub_saturating(Counter::kLogicalBytes, 1 + (t + i) % 5);
        k.add(Counter::kWrites, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(k.get(Counter::kLogicalBytes), 0u);
  EXPECT_EQ(taken.load(), start);
  EXPECT_EQ(k.get(Counter::kWrites), 16'000u);
}

TEST(EngineCounters, SnapshotAndNamesFollowTheCounterOrder) {
  EngineCounters k;
  // Each counter gets a value of its own, so two swapped positions in the snapshot would show.
  for (size_t i = 0; i < kCounterCount; ++i) k.set(static_cast<Counter>(i), 100 + i);
  auto s = k.snapshot();
  for (size_t i = 0; i < kCounterCount; ++i) EXPECT_EQ(s[i], 100 + i);
  EXPECT_STREQ(counter_name(Counter::kLiveFiles), "live_files");
  EXPECT_STREQ(counter_name(Counter::kChunksDeduplicated), "chunks_deduplicated");
  EXPECT_STREQ(counter_name(Counter::kVoidCount), "void_count");
}

TEST(EngineCounters, CellReplacementLeavesOldHoldersValid) {
  CountersCell cell;
  auto old = cell.get();
  old->add(Counter::kReads, 5);
  auto fresh = std::make_shared<EngineCounters>();
  fresh->set(Counter::kReads, 1);
  // The cell drops its own reference only; old still owns the earlier counters and keeps its 5
  // reads, which are not carried over to the new set.
  cell.replace(fresh);
  EXPECT_EQ(cell.get()->get(Counter::kReads), 1u);
  EXPECT_EQ(old->get(Counter::kReads), 5u);
}

TEST(MeasureEngineCounters, CountsLiveIndexEntriesByTypeCode) {
  CounterSources src;
  // The low bits of the type byte hold the type code and 0x20 marks a deletion. Chunk bytes
  // exclude a 95-byte header, so lengths 195 and 95 add 100 and 0. Duplicates are counted one by
  // one.
  src.index_entries = std::vector<KvEntry>{
      kv(0, 195),         kv(0, 95),          // chunks: 100 + 0 data bytes
      kv(0 | 0x20, 5000),                     // a deleted chunk is not counted
      kv(4, 300),         kv(4, 300),         // snapshots
      kv(7, 200),                             // fork
      kv(9, 120),         kv(9 | 0x20, 120),  // one live symlink
      kv(1, 500),         kv(2, 500),        kv(3, 80), kv(5, 90),  // not counted
  };
  src.live_tree = LiveTreeCounts{3, 2, 4096};
  src.void_bytes = 777;
  auto c = measure_engine_counters(src);
  // Counters not set below, such as the reads and writes, are expected to be zero after a
  // measurement.
  std::array<uint64_t, kCounterCount> want{};
  want[size_t(Counter::kLiveFiles)] = 3;
  want[size_t(Counter::kLiveDirectories)] = 2;
  want[size_t(Counter::kSymlinks)] = 1;
  want[size_t(Counter::kChunks)] = 2;
  want[size_t(Counter::kSnapshots)] = 2;
  want[size_t(Counter::kForks)] = 1;
  want[size_t(Counter::kLogicalBytes)] = 4096;
  want[size_t(Counter::kChunkBytes)] = 100;
  want[size_t(Counter::kVoidBytes)] = 777;
  EXPECT_EQ(c->snapshot(), want);
}

TEST(MeasureEngineCounters, SixtyFourByteHashesHaveLongerChunkHeaders) {
  CounterSources src;
  src.hash_algorithm = 3;
  // The header is 159 bytes here, 64 more than with 32-byte hashes, so the data bytes are 0 + 41.
  src.index_entries = std::vector<KvEntry>{kv(0, 159), kv(0, 200)};
  src.live_tree = LiveTreeCounts{};
  EXPECT_EQ(measure_engine_counters(src)->get(Counter::kChunkBytes), 41u);
}

TEST(MeasureEngineCounters, FailuresLeaveTheirCountersAtZero) {
  // Has to exist before the measurement, or the warning would not be captured.
  log::TEST_Capture cap;
  CounterSources src;
  src.index_entries = EngineError::poisoned_lock();
  src.live_tree = EngineError::not_found("HEAD root directory not found: abc");
  src.void_bytes = std::nullopt;
  auto c = measure_engine_counters(src);
  EXPECT_EQ(c->snapshot(), (std::array<uint64_t, kCounterCount>{}));
  auto warnings = cap.matching(
      "measure_live_tree failed at startup; live file/dir/logical counters default to 0",
      "fenndb::engine::engine_counters");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_THAT(warnings[0].message,
              ::testing::HasSubstr("Not found: HEAD root directory not found: abc"));
  // Only the walk's failure is reported.
  EXPECT_EQ(cap.records().size(), 1u);
}

}  // namespace
}  // namespace fenndb::engine
