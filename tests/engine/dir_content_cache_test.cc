/*
 * Fills a cache whose budget holds three equal items and checks which ones survive. An item is
 * charged for its key, its content and a fixed overhead, and reading one counts as use.
 */
#include "engine/dir_content_cache.h"

#include <gtest/gtest.h>

namespace fenndb::engine {
namespace {

Bytes key(uint8_t n) { return Bytes(32, n); }

// Room for exactly three contents of 100 bytes with 32-byte keys.
constexpr size_t kItem = 32 + 100 + kDirContentCacheEntryOverhead;

TEST(DirContentCache, RegressionStaysWithinItsByteBudgetDroppingTheLeastRecentlyUsed) {
  DirContentCache cache(3 * kItem);
  for (uint8_t n = 1; n <= 3; ++n) cache.put(key(n), Bytes(100, n));
  ASSERT_TRUE(cache.get(key(1)));  // 1 is now the most recently used
  // The read above leaves 2 as the oldest, so the fourth item pushes out 2 and not 1.
  cache.put(key(4), Bytes(100, 4));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_LE(cache.size_bytes(), cache.capacity_bytes());
  EXPECT_FALSE(cache.get(key(2)));
  EXPECT_EQ(cache.get(key(1)), Bytes(100, 1));
  EXPECT_EQ(cache.get(key(3)), Bytes(100, 3));
  EXPECT_EQ(cache.get(key(4)), Bytes(100, 4));

  for (uint8_t n = 10; n < 200; ++n) cache.put(key(n), Bytes(100, n));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.size_bytes(), 3 * kItem);
}

TEST(DirContentCache, ReplacingAKeyRechargesItAndTooLargeContentIsNotKept) {
  DirContentCache cache(3 * kItem);
  cache.put(key(1), Bytes(100, 1));
  cache.put(key(1), Bytes(10, 2));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.size_bytes(), 32 + 10 + kDirContentCacheEntryOverhead);
  EXPECT_EQ(cache.get(key(1)), Bytes(10, 2));

  // Larger than the whole budget by itself. It is turned away without evicting what is already
  // there.
  cache.put(key(2), Bytes(3 * kItem, 7));
  EXPECT_FALSE(cache.get(key(2)));
  EXPECT_EQ(cache.get(key(1)), Bytes(10, 2));
}

}  // namespace
}  // namespace fenndb::engine
