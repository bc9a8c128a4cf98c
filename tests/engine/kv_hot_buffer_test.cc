/*
 * Checks KvHotBuffer as a keyed list: assigning a known key overwrites its record where it stands,
 * a new key goes to the end, and a copy shares nothing with its source.
 */
#include "engine/kv_hot_buffer.h"

#include <gtest/gtest.h>

#include "kv_store_fixture.h"

namespace fenndb::engine {
namespace {

TEST(KvHotBuffer, OneRecordPerKeyInArrivalOrder) {
  KvHotBuffer b;
  EXPECT_TRUE(b.insert_or_assign(kv(to_bytes("b"), 1)));
  EXPECT_TRUE(b.insert_or_assign(kv(to_bytes("a"), 2)));
  EXPECT_FALSE(b.insert_or_assign(kv(to_bytes("b"), 3, 7, 0x21)));  // replaced in place
  EXPECT_TRUE(b.insert_or_assign(kv(Bytes{}, 4)));                  // the empty key is a key
  EXPECT_TRUE(b.insert_or_assign(kv(to_bytes("ab"), 5)));
  EXPECT_EQ(b.entries(), (std::vector<KvEntry>{kv(to_bytes("b"), 3, 7, 0x21), kv(to_bytes("a"), 2),
                                               kv(Bytes{}, 4), kv(to_bytes("ab"), 5)}));
  EXPECT_EQ(b.find(to_bytes("a")), kv(to_bytes("a"), 2));
  // "abc" extends the stored key "ab", so a lookup that compared only a common prefix would
  // wrongly find it.
  EXPECT_FALSE(b.contains(to_bytes("abc")));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b.contains(to_bytes("a")));
}

TEST(KvHotBuffer, GrowsAndCopiesIndependently) {
  KvHotBuffer b;
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(b.insert_or_assign(kv(spread_key(i), i)));
  KvHotBuffer copy = b;
  // Rewriting just the even keys checks two things at once: odd records in the source stay as they
  // were, and the copy keeps i everywhere.
  for (uint32_t i = 0; i < 2000; i += 2) b.insert_or_assign(kv(spread_key(i), i + 1'000'000));
  ASSERT_EQ(b.size(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(b.find(spread_key(i))->offset, i % 2 ? i : i + 1'000'000) << i;
    ASSERT_EQ(copy.find(spread_key(i))->offset, i) << i;
  }
  EXPECT_FALSE(b.find(spread_key(2000)).has_value());
}

}  // namespace
}  // namespace fenndb::engine
