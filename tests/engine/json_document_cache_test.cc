#include "engine/json_document_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fenndb::engine {
namespace {

JsonDocumentCache::Entry entry_of(std::string_view record) {
  return JsonDocumentCache::Entry{Bytes(record.begin(), record.end()), 1, SplitJsonDocument{}};
}

// A taken entry is gone until it is put back; counts and bytes follow.
TEST(JsonDocumentCacheTest, TakeAndPutKeepCountsAndBytes) {
  JsonDocumentCache cache;
  cache.put("/a", entry_of("ra"));
  cache.put("/b", entry_of("rb"));
  const size_t two = cache.bytes();
  EXPECT_EQ(cache.size(), 2u);

  auto a = cache.take("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->record, Bytes({'r', 'a'}));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LT(cache.bytes(), two);
  EXPECT_FALSE(cache.take("/a"));
  EXPECT_FALSE(cache.take("/c"));

  cache.put("/a", entry_of("ra"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), two);
  cache.put("/a", entry_of("ra2"));  // replaces
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.take("/a")->record, Bytes({'r', 'a', '2'}));

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.take("/b"));
}

// Paths taken and never put back (batches that failed) count no entry and
// leave room for the entries put later.
TEST(JsonDocumentCacheTest, TakenPathsNeverPutBackLeaveRoomForOthers) {
  JsonDocumentCache cache(4000);
  for (int i = 0; i < 2000; ++i) {
    const std::string path = fmt::format("/documents/{:06}.json", i);
    cache.put(path, entry_of("record"));
    ASSERT_TRUE(cache.take(path));
    ASSERT_LE(cache.bytes(), 4000u);
  }
  EXPECT_EQ(cache.size(), 0u);
  cache.put("/kept", entry_of(std::string(3000, 'x')));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.bytes(), 4000u);
  EXPECT_TRUE(cache.take("/kept"));
  // An entry above the bound is not kept, nor is the one it replaces.
  cache.put("/big", entry_of("small"));
  cache.put("/big", entry_of(std::string(5000, 'x')));
  EXPECT_FALSE(cache.take("/big"));
}

// A put with the ticket of its take lands in the path's slot; a ticket
// that no longer holds (its slot dropped, the cache cleared, another path's)
// is passed over. Either way the cache ends as with plain puts: counts,
// bytes and what each path holds.
TEST(JsonDocumentCacheTest, PutsWithTicketsEndAsPlainPuts) {
  enum class Between { kNothing, kDropsTheSlot, kClear, kOtherPath };
  for (const Between between :
       {Between::kNothing, Between::kDropsTheSlot, Between::kClear, Between::kOtherPath}) {
    SCOPED_TRACE(static_cast<int>(between));
    JsonDocumentCache with(4000), without(4000);
    JsonDocumentCache::Ticket ticket;
    for (JsonDocumentCache* cache : {&with, &without}) {
      cache->put("/a", entry_of("ra"));
      cache->put("/b", entry_of("rb"));
      ASSERT_TRUE(cache->take("/a", cache == &with ? &ticket : nullptr));
      switch (between) {
        case Between::kNothing:
        case Between::kOtherPath:
          break;
        case Between::kDropsTheSlot:
          // Past the bound: the least recently used slot, "/a"'s, goes.
          cache->put("/c", entry_of(std::string(3990, 'c')));
          break;
        case Between::kClear:
          cache->clear();
          break;
      }
      const std::string path = between == Between::kOtherPath ? "/b" : "/a";
      cache->put(path, entry_of("new"), cache == &with ? &ticket : nullptr);
    }
    EXPECT_EQ(with.size(), without.size());
    EXPECT_EQ(with.bytes(), without.bytes());
    for (const char* path : {"/a", "/b", "/c"}) {
      const auto got = with.take(path);
      const auto want = without.take(path);
      ASSERT_EQ(got.has_value(), want.has_value()) << path;
      if (got) EXPECT_EQ(got->record, want->record) << path;
    }
  }
}

}  // namespace
}  // namespace fenndb::engine
