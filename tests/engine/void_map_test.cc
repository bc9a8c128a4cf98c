/*
 * Checks the record of free stretches (voids) in the log, from rebuilding it to handing it on.
 * gap_voids() finds voids as the space between live index entries, recover_voids() puts them into
 * a shared map, take_void() and take_usable_void() give out the best fit, and sync_pending_voids()
 * copies the map to the key index. The map is kept by offset and by size, and both views have to
 * change together. The recovery tests also poison the locks to see which steps still happen.
 */
#include "engine/void_map.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "engine/void_recovery.h"
#include "error_of.h"
#include "kv_store_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(VoidMap, InsertKeepsOneVoidPerOffset) {
  VoidMap m(1);
  m.insert_void(1000, 0);
  EXPECT_EQ(m.count(), 0u);
  m.insert_void(1000, 80);
  m.insert_void(1000, 80);
  EXPECT_EQ(m.voids(), (std::vector<Void>{{1000, 80}}));
  m.insert_void(1000, 50);  // the new size replaces the old one in both maps
  EXPECT_EQ(m.voids(), (std::vector<Void>{{1000, 50}}));
  EXPECT_FALSE(m.take_void(60).has_value());  // size 80 is gone from the size index
  EXPECT_EQ(m.take_void(50), (Void{1000, 50}));
  EXPECT_EQ(m.count(), 0u);
}

TEST(VoidMap, ReplaceVoidsStartsAfresh) {
  VoidMap m(1);
  m.insert_void(1, 10);
  // Out of order and with an empty void, which is left out. voids() lists by offset, and the old
  // void at 1 no longer counts in the total of 30 + 20.
  const Void fresh[] = {{500, 20}, {300, 0}, {100, 30}};
  m.replace_voids(fresh);
  EXPECT_EQ(m.voids(), (std::vector<Void>{{100, 30}, {500, 20}}));
  EXPECT_EQ(m.total_void_bytes(), 50u);
}

// Best fit and splitting with 32-byte hashes (minimum remainder 63) and
// 64-byte hashes (95).
TEST(VoidMap, TakeVoidBestFitAndSplit) {
  struct Case {
    const char* name;
    uint16_t algorithm;
    std::vector<Void> voids;
    uint32_t need;
    std::optional<Void> taken;
    std::vector<Void> left;
  };
  // A taken void is returned at its full size; what is left past the need becomes a new void only
  // if it reaches the minimum. 200 - 60 = 140 is kept, starting at 1000 + 60 = 1060, while 122 -
  // 60 = 62 falls one short of 63 and is not recorded.
  const Case cases[] = {
      {"larger than every void",
       1,
       {{1000, 50}, {2000, 80}},
       81,
       std::nullopt,
       {{1000, 50}, {2000, 80}}},
      {"smallest that fits", 1, {{1000, 50}, {2000, 80}}, 60, Void{2000, 80}, {{1000, 50}}},
      {"exact size", 1, {{1000, 60}, {2000, 80}}, 60, Void{1000, 60}, {{2000, 80}}},
      {"equal sizes: lower offset", 1, {{3000, 80}, {2000, 80}}, 60, Void{2000, 80}, {{3000, 80}}},
      {"remainder 40 stays unrecorded", 1, {{1000, 100}}, 60, Void{1000, 100}, {}},
      {"remainder 140 is split off", 1, {{1000, 200}}, 60, Void{1000, 200}, {{1060, 140}}},
      {"remainder of exactly 63", 1, {{1000, 123}}, 60, Void{1000, 123}, {{1060, 63}}},
      {"remainder 62", 1, {{1000, 122}}, 60, Void{1000, 122}, {}},
      {"64-byte hash: remainder 94", 3, {{1000, 154}}, 60, Void{1000, 154}, {}},
      {"64-byte hash: remainder 95", 3, {{1000, 155}}, 60, Void{1000, 155}, {{1060, 95}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoidMap m(c.algorithm);
    m.replace_voids(c.voids);
    EXPECT_EQ(m.take_void(c.need), c.taken);
    EXPECT_EQ(m.voids(), c.left);
  }
}

TEST(VoidMap, MinSplitRemainderPerAlgorithm) {
  const uint32_t want[] = {63, 63, 95, 63, 95};
  // Algorithms are numbered from 1, the table from 0. Algorithms 3 and 5 need 95, which is 32 more
  // than the others, for their longer hash.
  for (uint16_t a = 1; a <= 5; ++a) EXPECT_EQ(min_split_remainder(a), want[a - 1]) << a;
}

TEST(VoidMap, TakeUsableVoidDropsVoidsOutsideTheLog) {
  VoidMap m(1);
  // Best fit order: 100 (before wal_start), 120 (past the end), then 150.
  const Void voids[] = {{kLogAt - 200, 100}, {kLogAt + 900, 120}, {kLogAt + 100, 150}};
  m.replace_voids(voids);
  log::TEST_Capture cap;
  bool took_any = false;
  // The void of 120 ends at 900 + 120 = 1020, past the log's end at 1000, and so is dropped.
  // Taking 90 of 150 leaves 60, under the minimum of 63, so the map ends up empty.
  auto v = take_usable_void(m, 90, kLogAt, kLogAt + 1000, took_any);
  EXPECT_EQ(v, (Void{kLogAt + 100, 150}));
  EXPECT_TRUE(took_any);
  EXPECT_EQ(cap.matching("Discarding invalid void outside current WAL region before reuse").size(),
            2u);
  EXPECT_EQ(m.count(), 0u);  // the dropped ones are gone for good

  took_any = false;
  EXPECT_FALSE(take_usable_void(m, 90, kLogAt, kLogAt + 1000, took_any).has_value());
  EXPECT_FALSE(took_any);
}

TEST(VoidMap, GapScan) {
  const uint64_t s = kLogAt;
  // The scan sorts the spans and keeps the furthest end seen: 0-100, 100-150, 120-220 and 300-310
  // leave only 220 to 300, 80 bytes. Space after the last live span is not a void. An entry ending
  // at 4990 + 20 = 5010 passes the writer at 5000 and does not count. Void sizes have 32 bits, so
  // a gap of 2^33 bytes is recorded as 2^32 - 1.
  struct Case {
    const char* name;
    std::vector<KvEntry> entries;
    uint64_t wal_end;
    std::vector<Void> gaps;
  };
  const Case cases[] = {
      {"one gap, none after the last span",
       {kv(spread_key(1), s, 100), kv(spread_key(2), s + 150, 50)},
       s + 5000,
       {{s + 100, 50}}},
      {"unsorted input, touching and overlapping spans",
       {kv(spread_key(1), s + 100, 50), kv(spread_key(2), s, 100), kv(spread_key(3), s + 120, 100),
        kv(spread_key(4), s + 300, 10)},
       s + 5000,
       {{s + 220, 80}}},
      {"leading gap", {kv(spread_key(1), s + 64, 10)}, s + 5000, {{s, 64}}},
      {"a tombstone's bytes join the gap",
       {kv(spread_key(1), s, 100), kv(spread_key(2), s + 100, 50, 0x21),
        kv(spread_key(3), s + 150, 10)},
       s + 5000,
       {{s + 100, 50}}},
      {"an entry past the writer is left out",
       {kv(spread_key(1), s, 100), kv(spread_key(2), s + 4990, 20), kv(spread_key(3), s + 200, 10)},
       s + 5000,
       {{s + 100, 100}}},
      {"an entry inside the KV block is left out",
       {kv(spread_key(1), s - 100, 50), kv(spread_key(2), s + 10, 10)},
       s + 5000,
       {{s, 10}}},
      {"no entries", {}, s + 5000, {}},
      {"a gap above 4 GiB is cut to u32 max",
       {kv(spread_key(1), s + (uint64_t{1} << 33), 10)},
       s + (uint64_t{1} << 34),
       {{s, std::numeric_limits<uint32_t>::max()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gap_voids(c.entries, s, c.wal_end), c.gaps);
  }
}

// Stretches a scan could not parse are never freed, and one past the end
// of the log opens no gap before it (the log grows into that space).
TEST(VoidMap, GapScanKeepsUnparsedStretchesInsideTheLogOnly) {
  const uint64_t s = kLogAt;
  struct Case {
    const char* name;
    std::vector<LiveSpan> kept;
    std::vector<Void> gaps;
  };
  // The gap runs from 100 to 400 in a log that ends at 500. A kept stretch from 200 to 250 cuts it
  // into 100 and 150 bytes; one from 480 to 520 crosses the end and is ignored.
  const std::vector<KvEntry> entries = {kv(spread_key(1), s, 100), kv(spread_key(2), s + 400, 50)};
  const Case cases[] = {
      {"nothing kept", {}, {{s + 100, 300}}},
      {"a stretch in the gap splits it", {{s + 200, 50}}, {{s + 100, 100}, {s + 250, 150}}},
      {"a stretch filling the gap", {{s + 100, 300}}, {}},
      {"a stretch past the log's end", {{s + 1000, 40}}, {{s + 100, 300}}},
      {"a stretch crossing the log's end", {{s + 480, 40}}, {{s + 100, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gap_voids(entries, s, s + 500, c.kept), c.gaps);
  }
}

TEST(VoidMap, LiveSpanAppliesTheLogRegionRule) {
  struct Case {
    uint64_t offset;
    uint32_t length;
    bool kept;
  };
  // A span has to lie wholly inside the region: 90 + 10 = 100 still fits, 91 + 10 = 101 does not.
  // An offset near the top of 64 bits must be refused, not wrapped round to a small end that would
  // pass.
  const Case cases[] = {
      {kLogAt, 10, true},      {kLogAt + 90, 10, true},  // ends exactly at wal_end
      {kLogAt - 1, 10, false}, {kLogAt + 91, 10, false},
      {kLogAt, 0, false},      {kU64Max - 5, 10, false},  // end overflows
  };
  log::TEST_Capture cap;
  for (const Case& c : cases) {
    auto span = live_span(kv(spread_key(1), c.offset, c.length), kLogAt, kLogAt + 100);
    EXPECT_EQ(span.has_value(), c.kept) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(
      cap.matching("Skipping live KV entry outside current WAL region during void gap-scan").size(),
      4u);
  // A region that ends before it starts holds nothing, not even an entry at its start.
  EXPECT_FALSE(live_span(kv(spread_key(1), kLogAt, 10), kLogAt, kLogAt - 1).has_value());
}

class VoidRecoveryTest : public KvStoreTest {};

TEST_F(VoidRecoveryTest, RecoverVoidsReplacesTheMapWithTheGaps) {
  auto store = create(kLogAt + 1000);
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt, 100)).ok());
  ASSERT_TRUE(store->insert(kv(spread_key(2), kLogAt + 300, 100)).ok());
  SharedVoidMap voids(1);
  voids.map.insert_void(kLogAt + 900, 64);  // a stale void that the scan replaces

  log::TEST_Capture cap;
  // The entries cover 0-100 and 300-400, so one gap of 200 bytes is left. The 600 bytes after the
  // last entry are not a void, although the log runs to 1000.
  ASSERT_TRUE(recover_voids(kLogAt, kLogAt + 1000, *store->read_view(), voids).ok());
  EXPECT_EQ(voids.map.voids(), (std::vector<Void>{{kLogAt + 100, 200}}));
  auto info = cap.matching("Recovered voids via gap-scan after dirty startup");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].message.find("void_count=1 total_void_bytes=200"), std::string::npos);
}

TEST_F(VoidRecoveryTest, RecoverVoidsOnAnEmptyLogStillReports) {
  auto store = create();
  SharedVoidMap voids(1);
  log::TEST_Capture cap;
  ASSERT_TRUE(recover_voids(kLogAt, kLogAt, *store->read_view(), voids).ok());
  EXPECT_EQ(voids.map.count(), 0u);
  auto info = cap.matching("Recovered voids via gap-scan after dirty startup");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].message.find("void_count=0"), std::string::npos);
}

TEST_F(VoidRecoveryTest, RecoverVoidsRefusesAPoisonedLock) {
  auto store = create(kLogAt + 1000);
  // With a working lock this entry would give a void of 500 bytes at the start of the log, so the
  // unchanged map below shows that nothing was replaced.
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt + 500, 100)).ok());
  SharedVoidMap voids(1);
  voids.map.insert_void(kLogAt + 10, 80);
  voids.lock.TEST_poison();
  auto r = recover_voids(kLogAt, kLogAt + 1000, *store->read_view(), voids);
  EXPECT_EQ(error_of(r), EngineError::poisoned_lock().debug_string());
  EXPECT_EQ(voids.map.voids(), (std::vector<Void>{{kLogAt + 10, 80}}));
}

TEST_F(VoidRecoveryTest, SyncPendingVoidsHandsTheMapToTheKeyIndex) {
  auto store = create(kLogAt + 1000);
  SharedVoidMap voids(1);
  // The store's hot tail is at 1000, so the third void, ending at 990 + 20 = 1010, runs past it.
  // It still counts in the total of 100 + 50 + 20 = 170.
  const Void map[] = {{kLogAt + 500, 100}, {kLogAt + 100, 50}, {kLogAt + 990, 20}};
  voids.map.replace_voids(map);
  PoisonMutex kv_mutex;

  log::TEST_Capture cap;
  auto totals = sync_pending_voids(voids, kv_mutex, *store);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->count, 3u);  // the counters see the map, the filter only the copy
  EXPECT_EQ(totals->bytes, 170u);
  // Ascending offsets; the one running past hot_tail_offset is filtered out.
  EXPECT_EQ(store->pending_voids(), (std::vector<Void>{{kLogAt + 100, 50}, {kLogAt + 500, 100}}));
  EXPECT_EQ(cap.matching("context=set pending voids dropped=1").size(), 1u);
}

TEST_F(VoidRecoveryTest, SyncPendingVoidsWithPoisonedLocks) {
  auto store = create(kLogAt + 1000);
  PoisonMutex kv_mutex;
  {
    // The two locks fail differently. With the key index lock poisoned the totals still come back,
    // since they are taken from the map; with the map's own lock poisoned there are no totals and
    // no hand-over.
    SharedVoidMap voids(1);
    voids.map.insert_void(kLogAt + 100, 50);
    kv_mutex.TEST_poison();
    auto totals = sync_pending_voids(voids, kv_mutex, *store);
    ASSERT_TRUE(totals.has_value());  // counters still set
    EXPECT_EQ(totals->count, 1u);
    EXPECT_TRUE(store->pending_voids().empty());  // hand-over skipped
  }
  {
    // A fresh mutex, because kv_mutex is still poisoned from the block above and would blur which
    // lock stopped the call.
    PoisonMutex fine;
    SharedVoidMap voids(1);
    voids.map.insert_void(kLogAt + 100, 50);
    voids.lock.TEST_poison();
    EXPECT_FALSE(sync_pending_voids(voids, fine, *store).has_value());
    EXPECT_TRUE(store->pending_voids().empty());
  }
}

}  // namespace
}  // namespace fenndb::engine
