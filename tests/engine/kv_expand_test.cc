// Growing the KV block: where the growth zone ends and goes, and the growth
// at open.
#include "engine/kv_expand.h"

#include <gtest/gtest.h>

#include "recovery_fixture.h"

namespace fenndb::engine {
namespace {

constexpr uint64_t kMin = 63;

TEST(KvExpandPlan, WhereTheGrowthZoneGoesAndWhatFillsTheGaps) {
  struct Case {
    const char* name;
    uint64_t log_end, boundary;
    uint64_t dest;
    std::vector<Filler> fillers;
  };
  // The block grows from [512, 1000) to [512, 5000).
  const Case cases[] = {
      {"an entry straddles the new block's end", 9000, 5100, 9000, {{5000, 100, true, false}}},
      {"an entry starts at the new block's end", 9000, 5000, 9000, {}},
      {"the log ends inside the new block", 3000, 3000, 5000, {{3000, 2000, false, false}}},
      {"too little room left for an entry: zeros", 4980, 4980, 5000, {{4980, 20, false, true}}},
      {"the whole log moves and ends just past the block",
       5020,
       5020,
       5063,
       {{5000, 63, true, false}}},
      {"the whole log moves and ends well past the block",
       5200,
       5200,
       5200,
       {{5000, 200, true, false}}},
      {"the log ends at the new block's end", 5000, 5000, 5000, {}},
      {"an empty log", 1000, 1000, 5000, {}},
  };
  for (const Case& c : cases) {
    const GrowthPlan p = plan_growth(1000, 5000, c.log_end, c.boundary, kMin);
    EXPECT_EQ(p.dest, c.dest) << c.name;
    EXPECT_EQ(p.copy_size(), c.boundary - 1000) << c.name;
    EXPECT_EQ(p.new_log_end(), c.dest + c.boundary - 1000) << c.name;
    const std::vector<Filler> f = growth_fillers(p, kMin);
    ASSERT_EQ(f.size(), c.fillers.size()) << c.name;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].offset, c.fillers[i].offset) << c.name;
      EXPECT_EQ(f[i].size, c.fillers[i].size) << c.name;
      EXPECT_EQ(f[i].overwrites, c.fillers[i].overwrites) << c.name;
      EXPECT_EQ(f[i].zeros, c.fillers[i].zeros) << c.name;
    }
    // The copy never lands inside the new block or on bytes not yet read.
    EXPECT_GE(p.dest, std::max<uint64_t>(c.log_end, 5000)) << c.name;
  }
}

TEST(KvExpandPlan, TheBoundaryIsAnEntryStartThatNoRecordCrosses) {
  auto always = [](const LogSpan&) { return true; };
  struct Case {
    const char* name;
    std::vector<LogSpan> spans;
    uint64_t boundary;
  };
  const Case cases[] = {
      {"the first entry start past the block's end",
       {{1000, 2000}, {3000, 2500}, {5500, 100}},
       5500},
      {"an entry starting at the block's end", {{1000, 4000}, {5000, 10}}, 5000},
      {"a gap too small for a Void entry is passed", {{1000, 4010}, {5010, 90}, {5100, 9}}, 5100},
      {"a record that crosses the candidate",
       {{1000, 50}, {4000, 2000}, {5500, 500}, {6000, 9}},
       6000},
      {"unsorted records", {{6000, 9}, {1000, 5000}, {3000, 100}}, 6000},
      {"no start past the block: the log's end", {{1000, 4500}}, 7000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boundary_from_spans(c.spans, 5000, 7000, kMin, always), c.boundary) << c.name;
  }
  // A record whose entry is not there (its space reused) is no boundary.
  EXPECT_EQ(boundary_from_spans({{5500, 100}, {6000, 10}}, 5000, 7000, kMin,
                                [](const LogSpan& s) { return s.offset != 5500; }),
            6000u);
  EXPECT_EQ(boundary_from_spans({{5500, 100}}, 5000, 4000, kMin, always), 4000u);
}

TEST(KvExpandPlan, OffsetsAndVoidsOfTheGrowthZoneMove) {
  // The block grows from [512, 1000) to [512, 5000); the log ends at 9000
  // and [1000, 5100) moves to 9000.
  const GrowthPlan p = plan_growth(1000, 5000, 9000, 5100, kMin);
  EXPECT_TRUE(p.moves(1000));
  EXPECT_TRUE(p.moves(5099));
  EXPECT_FALSE(p.moves(5100));
  EXPECT_FALSE(p.moves(999));
  log::TEST_Capture logs;
  const std::vector<Void> moved = adjust_voids_for_growth(
      {
          {2000, 100},  // inside the zone: moves by the shift
          {4990, 20},   // inside the zone, across new_kv_end: moves too
          {5050, 100},  // across the boundary: dropped
          {6000, 300},  // behind the boundary: stays
          {800, 300},   // below the old log start: dropped
          {8950, 100},  // past the old log's end: dropped
      },
      p);
  EXPECT_EQ(moved, (std::vector<Void>{{10000, 100}, {12990, 20}, {6000, 300}}));
  const auto warned =
      logs.matching("Dropped invalid void records while adjusting for KV expansion");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("dropped=3"), std::string::npos) << warned[0].message;
}

class KvExpandTest : public RecoveryTest {};

TEST_F(KvExpandTest, StageZeroToOneAtOpen) {
  {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, 500);
  }
  auto r = expand_kv_block(db(), 1);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(*r, (ExpandResult{524288, 1, 458752}));
  const FileHeader h = disk_header();
  EXPECT_EQ(h.kv_block_length, 524288u);
  EXPECT_EQ(h.kv_block_stage, 1);
  EXPECT_EQ(h.resize_target, 0);
  EXPECT_TRUE(h.expansion_in_progress);  // the open rebuilds the index
  const Bytes file = read_file(db());
  for (uint64_t i = 512; i < 512 + 524288; ++i) ASSERT_EQ(file[i], 0) << i;
  {
    auto e = open();
    ASSERT_TRUE(e);
    expect_range(*e, 0, 500);
    EXPECT_FALSE(disk_header().expansion_in_progress);
  }
  auto e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 500);
}

TEST_F(KvExpandTest, ABlockAlreadyLargeEnoughIsLeftAlone) {
  {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, 5);
  }
  const Bytes before = read_file(db());
  log::TEST_Capture logs;
  auto r = expand_kv_block(db(), 0);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(*r, (ExpandResult{65536, 0, 0}));
  EXPECT_EQ(logs.matching("KV block already large enough (65536 >= 65536)").size(), 1u);
  EXPECT_EQ(read_file(db()), before);
}

// The fault: a growth at open that moved only the log up to the header's
// hot tail lost what was appended after the last header write, the usual
// state after a crash.
TEST_F(KvExpandTest, APendingGrowthAtOpenMovesEntriesAppendedAfterTheLastHeaderWrite) {
  struct Case {
    const char* name;
    uint64_t spread;  // value sizes: a log shorter or longer than the new block
  };
  for (const Case& c : {Case{"short log", 40}, Case{"log longer than the new block", 2000}}) {
    std::filesystem::remove(db());
    {
      auto e = create();
      ASSERT_TRUE(e);
      store_range(*e, 0, 300, c.spread);
    }
    const FileHeader h = disk_header();
    {
      // Appended and synced, but no header names them.
      auto w = AppendWriter::open(db());
      ASSERT_TRUE(w.ok());
      w->set_writer_offset(h.hot_tail_offset);
      for (uint64_t i = 300; i < 400; ++i) {
        ASSERT_TRUE(w->append_entry(EntryType::FileRecord, key_of(i), value_of(i, c.spread)).ok());
      }
      ASSERT_TRUE(w->sync_writer().ok());
    }
    rewrite_header([](FileHeader& x) { x.resize_target = 1; });
    forget_commit_mark();  // a file whose rebuild takes every entry
    ASSERT_EQ(disk_header().hot_tail_offset, h.hot_tail_offset);

    log::TEST_Capture logs;
    auto e = open();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(logs.matching("Pending KV block expansion detected").size(), 1u) << c.name;
    EXPECT_EQ(logs.matching("Rebuilding KV index after block expansion...").size(), 1u) << c.name;
    EXPECT_EQ(disk_header().kv_block_stage, 1) << c.name;
    expect_range(*e, 0, 400, c.spread);
  }
}

TEST_F(KvExpandTest, AHeaderWithoutAHotTailKeepsNone) {
  {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, 10);
  }
  rewrite_header([](FileHeader& x) { x.hot_tail_offset = 0; });
  ASSERT_TRUE(expand_kv_block(db(), 1).ok());
  EXPECT_EQ(disk_header().hot_tail_offset, 0u);
  auto e = open();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 10);
  EXPECT_EQ(disk_header().kv_block_stage, 1);
}

}  // namespace
}  // namespace fenndb::engine
