/*
 * Checks the arithmetic that lays out the key index on disk: page size from hash length, block
 * size and bucket count from stage, stage from entry count, bucket from hash. The results build on
 * one another: a stage's bucket count is its block size divided by the page size, rounded down,
 * and a stage is full once the entries reach 32 per bucket. The expected values are literals
 * rather than recomputed formulas, so a change in rounding or clamping fails here.
 */
#include "engine/kv_stages.h"

#include <gtest/gtest.h>

#include <limits>

namespace fenndb::engine {
namespace {

TEST(KvStages, PageSize) {
  // The two sizes differ by 1,024: 32 more hash bytes for each of the 32 entries of a page.
  EXPECT_EQ(kv_page_size(32), 1450u);
  EXPECT_EQ(kv_page_size(64), 2474u);
}

TEST(KvStages, StageTable) {
  struct Row {
    uint64_t block;
    uint64_t buckets32;
    uint64_t buckets64;
  };
  // For example 65,536 / 1,450 = 45.2 gives 45 buckets, and 65,536 / 2,474 = 26.5 gives 26.
  const Row rows[] = {
      {65'536, 45, 26},
      {524'288, 361, 211},
      {4'194'304, 2'892, 1'695},
      {33'554'432, 23'140, 13'562},
      {134'217'728, 92'563, 54'251},
      {536'870'912, 370'255, 217'005},
      {1'073'741'824, 740'511, 434'010},
      {2'147'483'648, 1'481'023, 868'020},
      {4'294'967'296, 2'962'046, 1'736'041},
      {8'589'934'592, 5'924'092, 3'472'083},
  };
  for (unsigned s = 0; s < 10; ++s) {
    EXPECT_EQ(kv_stage_capacity(s, 1450), (KvStageCapacity{rows[s].block, rows[s].buckets32})) << s;
    EXPECT_EQ(kv_stage_capacity(s, 2474), (KvStageCapacity{rows[s].block, rows[s].buckets64})) << s;
  }
}

TEST(KvStages, StagesBeyondNineDoubleAndSaturate) {
  EXPECT_EQ(kv_stage_capacity(10, 1450).block_size, 17'179'869'184u);
  // Stage 9 is 2^33 bytes, so stage 39, 30 doublings later, is 2^63, the last power of two that
  // fits; stage 40 would need 2^64 and saturates.
  EXPECT_EQ(kv_stage_capacity(39, 1450).block_size, uint64_t{1} << 63);
  EXPECT_EQ(kv_stage_capacity(40, 1450).block_size, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(kv_stage_capacity(255, 1).bucket_count, std::numeric_limits<uint64_t>::max());
}

TEST(KvStages, StageForEntryCount) {
  struct Case {
    uint64_t entries;
    size_t hash_len;
    KvStage stage;
  };
  // Each limit is buckets times 32: 45 * 32 = 1,440 entries no longer fit stage 0, nor do 26 * 32
  // = 832 with 64-byte hashes. Stage 9 is the answer for larger counts, however large.
  const Case cases[] = {
      {0, 32, 0},          {1'439, 32, 0},      {1'440, 32, 1},
      {831, 64, 0},        {832, 64, 1},        {11'552, 32, 2},
      {94'785'471, 32, 8}, {94'785'472, 32, 9}, {std::numeric_limits<uint64_t>::max(), 32, 9},
      {55'553'312, 64, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(kv_stage_for(c.entries, c.hash_len), c.stage) << c.entries;
}

Bytes hash_starting(uint64_t big_endian_prefix, size_t len = 32) {
  Bytes h(len, 0xEE);
  for (size_t i = 0; i < 8 && i < len; ++i)
    h[i] = static_cast<uint8_t>(big_endian_prefix >> (56 - 8 * i));
  return h;
}

TEST(KvStages, BucketForHash) {
  struct Case {
    Bytes hash;
    uint64_t buckets;
    uint64_t bucket;
  };
  // The bucket is v * N rounded down, where v is the leading 8 bytes as a double fraction of 2^64.
  // A first byte of 0x80 and zeros gives v = 0.5, and 0.5 * 45 = 22.5 gives bucket 22.
  const Case cases[] = {
      {hash_starting(0), 45, 0},
      {hash_starting(~uint64_t{0}), 45, 44},  // v rounds to 1.0: clamped to N - 1
      {hash_starting(~uint64_t{0}), 5'924'092, 5'924'091},
      {hash_starting(0x8000000000000000), 45, 22},
      {hash_starting(0x8000000000000000), 2, 1},  // big-endian: the first byte leads
      {hash_starting(0x0000000000000080), 2, 0},
      {hash_starting(0x123456789ABCDEF0), 1, 0},
      {hash_starting(0x123456789ABCDEF0), 0, 0},
      {Bytes(7, 0xFF), 45, 0},  // under 8 bytes: v = 0
      // (x * N) >> 64 would give 0 for these two; the pages on disk say 1.
      {hash_starting(0x5555555555555555), 3, 1},
      {hash_starting(0x05B05B05B05B05B0), 45, 1},
      {hash_starting(0x0043FBC043FBC043), 2'892, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bucket_for_hash(c.hash, c.buckets), c.bucket) << to_hex(c.hash);
}

}  // namespace
}  // namespace fenndb::engine
