// live_entry_place: where the key index puts a key's live entry, and the
// log's start, without reading the log.
#include <gtest/gtest.h>

#include "recovery_fixture.h"

namespace fenndb::engine {
namespace {

class EntryPlaceTest : public RecoveryTest {
 protected:
  std::optional<StorageEngine::EntryPlace> place(StorageEngine& e, const Bytes& key) {
    auto p = e.live_entry_place(key);
    EXPECT_TRUE(p.ok()) << error_of(p);
    return p.ok() ? *p : std::nullopt;
  }
};

// Every change of what lives under a key changes its place or removes it,
// and an abandoned store gives the old place back.
TEST_F(EntryPlaceTest, APlaceNamesOnlyTheEntryStoredThere) {
  auto e = create();
  ASSERT_TRUE(e);
  const Bytes k = key_of(1);
  EXPECT_FALSE(place(*e, k));

  auto at = e->store_entry(EntryType::FileRecord, k, to_bytes("record"));
  ASSERT_TRUE(at.ok());
  const auto first = place(*e, k);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, *at);
  EXPECT_GT(first->length, k.size() + 6);
  const FileHeader h = disk_header();
  EXPECT_EQ(first->log_start, h.kv_block_offset + h.kv_block_length);

  // The same bytes again are another entry, at another place.
  ASSERT_TRUE(e->store_entry(EntryType::FileRecord, k, to_bytes("record")).ok());
  const auto second = place(*e, k);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  {
    auto tx = e->begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, k, to_bytes("record")).ok());
    EXPECT_NE(place(*e, k), second);
  }
  EXPECT_EQ(place(*e, k), second);

  ASSERT_TRUE(e->mark_entry_deleted(k).ok());
  EXPECT_FALSE(place(*e, k));
}

// A growth of the KV block moves the log's start: no place from before it
// equals one after it, wherever the entry went.
TEST_F(EntryPlaceTest, AGrowthOfTheBlockChangesEveryPlace) {
  auto e = create();
  ASSERT_TRUE(e);
  const Bytes k = key_of(0);
  ASSERT_TRUE(e->store_entry(EntryType::FileRecord, k, value_of(0)).ok());
  const auto before = place(*e, k);
  ASSERT_TRUE(before);
  uint64_t n = 1;
  while (disk_header().kv_block_stage < 1 && n < 40000) {
    std::vector<BatchEntry> batch;
    for (int j = 0; j < 250; ++j, ++n) {
      batch.push_back(BatchEntry::of(EntryType::FileRecord, key_of(n), value_of(n)));
    }
    ASSERT_TRUE(e->flush_batch(std::move(batch)).ok());
  }
  ASSERT_GE(disk_header().kv_block_stage, 1);
  const auto after = place(*e, k);
  ASSERT_TRUE(after);
  EXPECT_GT(after->log_start, before->log_start);
  auto entry = e->get_entry(k);
  ASSERT_TRUE(entry.ok() && *entry);
  EXPECT_EQ((*entry)->value, value_of(0));
}

}  // namespace
}  // namespace fenndb::engine
