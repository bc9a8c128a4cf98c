#include "engine/disk_kv_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/kv_pages.h"
#include "error_of.h"
#include "kv_store_fixture.h"
#include "platform/log.h"
#include "test_util/fault_file.h"

namespace fenndb::engine {
namespace {

using test::FaultFile;
using test::FaultPlan;
using test::MemFile;

class DiskKVStoreTest : public KvStoreTest {
 protected:
  // A file whose KV block holds `slots` in bucket `bucket` and nothing else.
  void write_page(uint64_t bucket, std::vector<KvEntry> slots) {
    if (file_->data.size() < kLogAt) file_->data.resize(kLogAt);
    Bytes page = encode_page(slots, 32);
    std::copy(page.begin(), page.end(), file_->data.begin() + kBlockAt + bucket * 1450);
  }
  std::unique_ptr<DiskKVStore> open(HotTail tail = {}, uint8_t version = 1) {
    auto s = DiskKVStore::open(std::make_unique<MemFile>(file_), stage0_layout(), std::move(tail),
                               version);
    EXPECT_TRUE(s.ok()) << error_of(s);
    return std::move(*s);
  }
};

TEST_F(DiskKVStoreTest, CreateWritesZeroPagesAndAnEmptyIndex) {
  file_->data.assign(70000, 0xAB);
  auto store = create();
  EXPECT_EQ(store->bucket_count(), kStage0Buckets);
  EXPECT_EQ(store->kv_block_length(), 65536u);
  EXPECT_EQ(store->entry_count(), 0u);
  EXPECT_GE(file_->syncs, 1);
  for (uint64_t i = kBlockAt; i < kBlockAt + 45 * 1450; ++i) ASSERT_EQ(file_->data[i], 0) << i;
  // The 286 bytes after the last page are not the key index's.
  EXPECT_EQ(file_->data[kBlockAt + 45 * 1450], 0xAB);
  EXPECT_FALSE(kv_lookup_raw(*store->read_view(), spread_key(1)).has_value());
}

TEST_F(DiskKVStoreTest, InsertCountsEachKeyOnce) {
  auto store = create();
  const Bytes a = spread_key(1);
  ASSERT_TRUE(store->insert(kv(a, kLogAt, 10)).ok());
  ASSERT_TRUE(store->insert(kv(a, kLogAt + 10, 20)).ok());
  EXPECT_EQ(store->entry_count(), 1u);
  EXPECT_EQ(kv_lookup(*store->read_view(), a), kv(a, kLogAt + 10, 20));

  ASSERT_TRUE(store->mark_deleted(a, 0x20));
  ASSERT_TRUE(store->insert(kv(a, kLogAt + 30, 5)).ok());  // over a tombstone
  EXPECT_EQ(store->entry_count(), 1u);

  ASSERT_TRUE(store->flush().ok());  // now in a page
  ASSERT_TRUE(store->insert(kv(a, kLogAt + 40, 5)).ok());
  ASSERT_TRUE(store->insert(kv(spread_key(2), kLogAt + 50, 5)).ok());
  EXPECT_EQ(store->entry_count(), 2u);
}

// The 512th insert since the hot tail was last written writes it before the
// view is published: 512 inserts of two keys write a hot tail of two.
TEST_F(DiskKVStoreTest, The512thUnsavedInsertWritesTheHotTail) {
  auto store = create();
  const Bytes keys[] = {spread_key(1), spread_key(2)};
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(store->insert(kv(keys[i % 2], kLogAt + i, 1)).ok());
  EXPECT_EQ(store->unsaved_hot_entry_count(), 511u);
  EXPECT_EQ(file_->data.size(), kBlockAt + 45 * 1450);  // nothing written yet

  ASSERT_TRUE(store->insert(kv(keys[1], kLogAt + 511, 1)).ok());
  EXPECT_EQ(store->unsaved_hot_entry_count(), 0u);
  ASSERT_EQ(file_->data.size(), kLogAt + 18 + 2 * 46);
  MemFile reader(file_);
  auto tail = read_hot_tail(reader, kLogAt, 32);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->entries.size(), 2u);
  EXPECT_EQ(kv_lookup(*store->read_view(), keys[1])->offset, kLogAt + 511);
}

// The 512th distinct record in the hot buffer makes the insert flush into
// the pages instead of publishing.
TEST_F(DiskKVStoreTest, The512thBufferedRecordFlushesToPages) {
  auto store = create();
  for (uint32_t i = 0; i < 511; ++i) ASSERT_TRUE(store->insert(kv(spread_key(i), kLogAt + i)).ok());
  ASSERT_TRUE(store->flush_hot_buffer().ok());  // so the next insert is not the 512th unsaved
  EXPECT_EQ(store->hot_buffer().size(), 511u);
  for (uint64_t b = 0; b < kStage0Buckets; ++b) ASSERT_EQ(page_on_disk(b), Bytes(1450, 0));

  ASSERT_TRUE(store->insert(kv(spread_key(511), kLogAt + 511)).ok());
  EXPECT_TRUE(store->hot_buffer().empty());
  size_t slots = 0;
  for (uint64_t b = 0; b < kStage0Buckets; ++b) {
    auto page = decode_page(page_on_disk(b), 32);
    ASSERT_TRUE(page.ok()) << b;
    slots += page->size();
  }
  EXPECT_EQ(slots, 512u);
  auto view = store->read_view();
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(kv_lookup(*view, spread_key(i))->offset, kLogAt + i);
  // The hot tail after a flush that found room for everything is empty.
  EXPECT_EQ(file_->data.size(), kLogAt + 18);
}

TEST_F(DiskKVStoreTest, MarkDeleted) {
  auto store = create();
  const Bytes in_pages = spread_key(1), in_hot = spread_key(2);
  ASSERT_TRUE(store->insert(kv(in_pages, kLogAt, 10, 0x02)).ok());
  ASSERT_TRUE(store->flush().ok());
  ASSERT_TRUE(store->insert(kv(in_hot, kLogAt + 10, 10, 0x09)).ok());
  const uint64_t count = store->entry_count();

  for (const Bytes* key : {&in_pages, &in_hot}) {
    EXPECT_TRUE(store->mark_deleted(*key, 0x20));
    auto view = store->read_view();
    EXPECT_FALSE(kv_lookup(*view, *key).has_value());
    auto raw = kv_lookup_raw(*view, *key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(raw->deleted());
    EXPECT_EQ(raw->type_code(), key == &in_pages ? 0x02 : 0x09);
    EXPECT_FALSE(store->mark_deleted(*key, 0x20)) << "already a tombstone";
  }
  EXPECT_FALSE(store->mark_deleted(spread_key(3), 0x20)) << "absent";
  EXPECT_EQ(store->entry_count(), count);
  // Only the upper four bits come from the flags.
  ASSERT_TRUE(store->insert(kv(spread_key(4), kLogAt + 20, 10, 0x15)).ok());
  ASSERT_TRUE(store->mark_deleted(spread_key(4), 0x2F));
  EXPECT_EQ(kv_lookup_raw(*store->read_view(), spread_key(4))->type_flags, 0x25);
}

// A deletion mark on a record already in the pages used to leave nothing
// unsaved, so the periodic tick (which writes only when something is unsaved)
// never made it durable.
TEST_F(DiskKVStoreTest, DeletionMarkWithoutInsertIsSavedByTheNextHotTailFlush) {
  auto store = create();
  const Bytes key = spread_key(1);
  ASSERT_TRUE(store->insert(kv(key, kLogAt, 10)).ok());
  ASSERT_TRUE(store->flush().ok());
  ASSERT_EQ(store->unsaved_hot_entry_count(), 0u);

  ASSERT_TRUE(store->mark_deleted(key, 0x20));
  EXPECT_EQ(store->unsaved_hot_entry_count(), 1u);
  ASSERT_TRUE(store->flush_hot_buffer().ok());

  auto reopened = open_copy(file_->data, kLogAt);
  auto view = reopened->read_view();
  EXPECT_FALSE(kv_lookup(*view, key).has_value());
  EXPECT_TRUE(kv_lookup_raw(*view, key)->deleted());
}

TEST_F(DiskKVStoreTest, ListingsPutPagesFirstAndSkipTombstones) {
  auto store = create();
  const Bytes paged = key_in_bucket(3, 45, 1), overridden = key_in_bucket(4, 45, 1),
              hot = key_in_bucket(5, 45, 1), other_type = key_in_bucket(6, 45, 1),
              dead = key_in_bucket(7, 45, 1);
  for (const Bytes* k : {&paged, &overridden, &dead})
    ASSERT_TRUE(store->insert(kv(*k, kLogAt)).ok());
  ASSERT_TRUE(store->insert(kv(other_type, kLogAt, 100, 0x02)).ok());
  ASSERT_TRUE(store->flush().ok());
  ASSERT_TRUE(store->insert(kv(overridden, kLogAt + 500)).ok());
  ASSERT_TRUE(store->insert(kv(hot, kLogAt + 600)).ok());
  ASSERT_TRUE(store->mark_deleted(dead, 0x20));

  auto view = store->read_view();
  auto typed = collect_kv_entries_of_type(*view, 1);
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0], kv(paged, kLogAt));  // page records first, the hot buffer's after
  std::set<Bytes> hot_part = {typed[1].key, typed[2].key};
  EXPECT_EQ(hot_part, (std::set<Bytes>{overridden, hot}));
  EXPECT_EQ(kv_lookup(*view, overridden)->offset, kLogAt + 500);
  auto all = collect_all_kv_entries(*view);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], kv(paged, kLogAt));
  EXPECT_EQ(all[1], kv(other_type, kLogAt, 100, 0x02));
}

TEST_F(DiskKVStoreTest, OpenRefusesOtherKvBlockVersions) {
  create();
  for (uint8_t v : {0, 2}) {
    auto s = DiskKVStore::open(std::make_unique<MemFile>(file_), stage0_layout(), {}, v);
    EXPECT_EQ(error_of(s), EngineError::invalid_entry_version(v).debug_string());
  }
}

TEST_F(DiskKVStoreTest, OpenFailsWhenTheBlockIsCutShort) {
  file_->data.assign(kBlockAt + 10 * 1450 + 3, 0);
  auto s = DiskKVStore::open(std::make_unique<MemFile>(file_), stage0_layout(), {}, 1);
  EXPECT_EQ(error_of(s), kEof);
}

TEST_F(DiskKVStoreTest, OpenCountsPageSlotsAndHotTailRecords) {
  write_page(2, {kv(key_in_bucket(2, 45, 1), kLogAt), kv(key_in_bucket(2, 45, 2), kLogAt + 100)});
  write_page(9, {kv(key_in_bucket(9, 45, 1), kLogAt + 200)});
  HotTail tail;
  tail.entries = {kv(spread_key(7), kLogAt + 300, 1), kv(spread_key(8), kLogAt + 400),
                  kv(spread_key(7), kLogAt + 500, 2)};  // the later record of a key wins
  auto store = open(tail);
  EXPECT_FALSE(store->needs_dirty_startup());
  EXPECT_EQ(store->entry_count(), 5u);
  EXPECT_EQ(store->hot_buffer().size(), 2u);
  EXPECT_EQ(store->unsaved_hot_entry_count(), 0u);
  auto view = store->read_view();
  EXPECT_EQ(kv_lookup(*view, spread_key(7)), kv(spread_key(7), kLogAt + 500, 2));
  EXPECT_EQ(kv_lookup(*view, key_in_bucket(2, 45, 2))->offset, kLogAt + 100);
}

TEST_F(DiskKVStoreTest, OpenWithACorruptPageAsksForADirtyStartup) {
  const Bytes key = key_in_bucket(4, 45, 1);
  write_page(4, {kv(key, kLogAt)});
  write_page(5, {kv(key_in_bucket(5, 45, 1), kLogAt + 100)});
  file_->data[kBlockAt + 4 * 1450 + 20] ^= 0xFF;
  log::TEST_Capture cap;
  auto store = open();
  EXPECT_TRUE(store->needs_dirty_startup());
  auto warn = cap.matching("KV bucket page failed CRC on open — triggering dirty startup");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].message.find("bucket=4 "), std::string::npos);
  EXPECT_FALSE(kv_lookup(*store->read_view(), key).has_value());
  EXPECT_FALSE(store->mark_deleted(key, 0x20));
  EXPECT_TRUE(kv_lookup(*store->read_view(), key_in_bucket(5, 45, 1)).has_value());
}

// A slot whose log range overlaps a hot-tail void names space that was freed:
// open turns it into a tombstone.
TEST_F(DiskKVStoreTest, OpenMarksSlotsThatPointIntoVoids) {
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t length;
    bool in_hot_tail;
    bool stale;
  };
  const uint64_t v = kLogAt + 1000;  // voids [v, v+100) and [v+100, v+150) merge
  const Case cases[] = {
      {"covered", v + 10, 20, false, true},
      {"straddles the start", v - 10, 20, false, true},
      {"inside the second, merged void", v + 120, 10, false, true},
      {"ends where the void starts", v - 20, 20, false, false},
      {"starts where the voids end", v + 150, 20, false, false},
      {"length 0", v + 10, 0, false, false},
      {"its key is in the hot tail", v + 10, 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::make_shared<test::MemFileState>();
    const Bytes key = key_in_bucket(11, 45, 1);
    write_page(11, {kv(key, c.offset, c.length), kv(key_in_bucket(11, 45, 2), kLogAt, 10)});
    HotTail tail;
    tail.voids = {{v + 100, 50}, {v, 100}, {v + 5, 0}};
    if (c.in_hot_tail) tail.entries = {kv(key, kLogAt + 40, 10)};
    auto store = open(tail);
    auto raw = kv_lookup_raw(*store->read_view(), key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->deleted(), c.stale);
    if (!c.in_hot_tail) {
      EXPECT_EQ(store->entry_count(), c.stale ? 1u : 2u);
    }
    EXPECT_EQ(store->pending_voids().size(), 3u);  // taken unchanged
  }
}

TEST_F(DiskKVStoreTest, FlushHotBufferWritesOnlyUnsavedChanges) {
  auto store = create(kLogAt + 1000);
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt, 10)).ok());
  ASSERT_TRUE(store->flush_hot_buffer().ok());
  const Bytes after_first = file_->data;
  store->set_pending_voids({{kLogAt + 10, 10}});
  ASSERT_TRUE(store->flush_hot_buffer().ok());
  EXPECT_EQ(file_->data, after_first);  // hot buffer not empty, but nothing unsaved

  MemFile reader(file_);
  auto tail = read_hot_tail(reader, kLogAt + 1000, 32);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->entries, (std::vector<KvEntry>{kv(spread_key(1), kLogAt, 10)}));
  EXPECT_TRUE(tail->voids.empty());
}

// A forced flush of an empty store writes the 18-byte empty hot tail at
// hot_tail_offset and the file ends right after it.
TEST_F(DiskKVStoreTest, ForcedFlushOfAnEmptyStoreWrites18Bytes) {
  auto plan = std::make_shared<FaultPlan>();
  auto s = DiskKVStore::create(std::make_unique<FaultFile>(std::make_unique<MemFile>(file_), plan),
                               stage0_layout());
  ASSERT_TRUE(s.ok());
  auto store = std::move(*s);
  file_->data.resize(kLogAt + 5000, 0xEE);  // a longer, older hot tail
  plan->events.clear();

  ASSERT_TRUE(store->force_hot_tail_flush().ok());
  EXPECT_EQ(plan->events, (std::vector<std::string>{"write 66048 18", "sync"}));
  ASSERT_EQ(file_->data.size(), kLogAt + 18);
  EXPECT_EQ(Bytes(file_->data.begin() + kLogAt, file_->data.end()), encode_hot_tail({}, 32));
}

TEST_F(DiskKVStoreTest, ForcedFlushKeepsTheUnsavedCount) {
  auto store = create();
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt, 10)).ok());
  ASSERT_TRUE(store->mark_deleted(spread_key(1), 0x20));
  ASSERT_TRUE(store->force_hot_tail_flush().ok());
  EXPECT_EQ(store->unsaved_hot_entry_count(), 2u);
  MemFile reader(file_);
  auto tail = read_hot_tail(reader, kLogAt, 32);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->entries.size(), 1u);
  EXPECT_EQ(tail->entries[0].type_flags, 0x21);  // tombstones travel with their flag
}

TEST_F(DiskKVStoreTest, PendingVoidFilter) {
  const uint64_t end = kLogAt + 1000;
  struct Case {
    const char* name;
    Void v;
    bool kept;
  };
  const Case cases[] = {
      {"inside", {kLogAt + 100, 50}, true},
      {"starts at wal_start", {kLogAt, 50}, true},
      {"ends at hot_tail_offset", {end - 50, 50}, true},
      {"size 0", {kLogAt + 100, 0}, false},
      {"ends past hot_tail_offset", {end - 49, 50}, false},
      {"starts inside the KV block", {kLogAt - 10, 50}, false},
      {"end overflows", {std::numeric_limits<uint64_t>::max() - 10, 50}, false},
  };
  auto store = create(end);
  std::vector<Void> all, kept;
  for (const Case& c : cases) {
    all.push_back(c.v);
    if (c.kept) kept.push_back(c.v);
  }
  log::TEST_Capture cap;
  store->set_pending_voids(all);
  EXPECT_EQ(store->pending_voids(), kept);
  auto warn = cap.matching("Dropped invalid pending void records before hot-tail persistence");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].message.find("context=set pending voids dropped=4 wal_start=66048 "
                                 "hot_tail_offset=67048"),
            std::string::npos);

  // Every hot-tail write filters again, under its own label.
  store->set_hot_tail_offset(end - 10);
  cap.clear();
  ASSERT_TRUE(store->force_hot_tail_flush().ok());
  EXPECT_EQ(cap.matching("context=force hot-tail flush dropped=1").size(), 1u);
  MemFile reader(file_);
  EXPECT_EQ(read_hot_tail(reader, end - 10, 32)->voids.size(), 2u);
}

TEST_F(DiskKVStoreTest, FailedHotTailWriteKeepsTheRecordUnpublished) {
  auto plan = std::make_shared<FaultPlan>();
  auto s = DiskKVStore::create(std::make_unique<FaultFile>(std::make_unique<MemFile>(file_), plan),
                               stage0_layout());
  ASSERT_TRUE(s.ok());
  auto store = std::move(*s);
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt + i)).ok());
  plan->fail_nth_write(1);
  auto r = store->insert(kv(spread_key(2), kLogAt + 511));
  EXPECT_EQ(error_of(r), EngineError::io(IoError::from_errno(EIO)).debug_string());
  EXPECT_TRUE(store->hot_buffer().contains(ByteView(spread_key(2))));
  EXPECT_FALSE(kv_lookup(*store->read_view(), spread_key(2)).has_value());
  EXPECT_EQ(store->unsaved_hot_entry_count(), 512u);
  ASSERT_TRUE(store->flush_hot_buffer().ok());  // the next write makes up for it
  EXPECT_EQ(store->unsaved_hot_entry_count(), 0u);
}

TEST_F(DiskKVStoreTest, EmergencySpillTakesHotBufferAndFilteredVoids) {
  auto store = create(kLogAt + 1000);
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt, 10)).ok());
  store->set_pending_voids({{kLogAt + 100, 50}});
  store->set_hot_tail_offset(kLogAt + 120);  // the void now runs past the log
  log::TEST_Capture cap;
  HotTail spill = store->emergency_hot_tail_spill();
  EXPECT_EQ(spill.entries, (std::vector<KvEntry>{kv(spread_key(1), kLogAt, 10)}));
  EXPECT_TRUE(spill.voids.empty());
  EXPECT_EQ(cap.matching("context=emergency hot-tail spill dropped=1").size(), 1u);
}

// A rebuilt store takes over the engine's cell: readers holding that cell
// see the new store's pages and hot buffer from then on.
TEST_F(DiskKVStoreTest, AdoptedCellShowsTheNewStore) {
  auto old_store = create();
  ASSERT_TRUE(old_store->insert(kv(spread_key(1), kLogAt)).ok());
  std::shared_ptr<KvReadViewCell> engine_cell = old_store->read_view_cell();

  auto other = std::make_shared<test::MemFileState>();
  auto made = DiskKVStore::create(std::make_unique<MemFile>(other), stage0_layout());
  ASSERT_TRUE(made.ok());
  auto new_store = std::move(*made);
  ASSERT_TRUE(new_store->insert(kv(spread_key(2), kLogAt + 100)).ok());
  ASSERT_TRUE(new_store->flush().ok());
  ASSERT_TRUE(new_store->insert(kv(spread_key(3), kLogAt + 200)).ok());
  EXPECT_FALSE(kv_lookup(*engine_cell->load(), spread_key(2)).has_value());

  new_store->adopt_read_view_cell(engine_cell);
  auto view = engine_cell->load();
  EXPECT_FALSE(kv_lookup(*view, spread_key(1)).has_value());
  EXPECT_EQ(kv_lookup(*view, spread_key(2))->offset, kLogAt + 100);  // from its pages
  EXPECT_EQ(kv_lookup(*view, spread_key(3))->offset, kLogAt + 200);  // from its hot buffer
  ASSERT_TRUE(new_store->insert(kv(spread_key(4), kLogAt + 300)).ok());
  EXPECT_TRUE(kv_lookup(*engine_cell->load(), spread_key(4)).has_value());
  old_store->clear_hot_buffer();
}

// Closing after a forced hot-tail write and opening again answers every
// lookup as before: records in pages, overflow, hot-buffer records and
// tombstones alike.
TEST_F(DiskKVStoreTest, ReopeningFromPagesAndHotTailGivesTheSameLookups) {
  auto store = create(kLogAt + 100000);
  std::vector<Bytes> keys;
  for (uint32_t i = 0; i < 1200; ++i) keys.push_back(spread_key(i));
  for (uint32_t i = 0; i < 1200; ++i) {
    ASSERT_TRUE(store->insert(kv(keys[i], kLogAt + 50 * i, 50, static_cast<uint8_t>(i % 5))).ok());
  }
  for (uint32_t i = 0; i < 1200; i += 7) ASSERT_TRUE(store->mark_deleted(keys[i], 0x20));
  ASSERT_FALSE(store->hot_buffer().empty());
  ASSERT_TRUE(store->force_hot_tail_flush().ok());
  const Bytes closed = file_->data;  // as the file stands once the engine has let go

  auto before = store->read_view();
  auto reopened = open_copy(closed, kLogAt + 100000);
  auto after = reopened->read_view();
  EXPECT_FALSE(reopened->needs_dirty_startup());
  for (uint32_t i = 0; i < 1300; ++i) {
    const Bytes key = spread_key(i);
    ASSERT_EQ(kv_lookup_raw(*after, key), kv_lookup_raw(*before, key)) << i;
  }
  auto sorted = [](std::vector<KvEntry> v) {
    std::sort(v.begin(), v.end(), [](const KvEntry& a, const KvEntry& b) { return a.key < b.key; });
    return v;
  };
  EXPECT_EQ(sorted(collect_all_kv_entries(*after)), sorted(collect_all_kv_entries(*before)));
}

}  // namespace
}  // namespace fenndb::engine

namespace fenndb::engine {
namespace {

// Opened with lazy pages, the store reads no page until one is used.
class LazyKvStoreTest : public DiskKVStoreTest {
 protected:
  std::unique_ptr<DiskKVStore> open_lazily(HotTail tail = {}) {
    KvStoreLayout layout = stage0_layout();
    layout.lazy_pages = true;
    auto s = DiskKVStore::open(std::make_unique<MemFile>(file_), layout, std::move(tail), 1);
    EXPECT_TRUE(s.ok()) << error_of(s);
    return std::move(*s);
  }
};

// What an eager open answers, a lazy one answers too: lookups, the count of
// keys (page slots and hot-tail records) and the listing.
TEST_F(LazyKvStoreTest, AnswersAsAnEagerOpen) {
  const Bytes a = key_in_bucket(4, 45, 1), b = key_in_bucket(4, 45, 2), c = key_in_bucket(9, 45, 1);
  write_page(4, {kv(a, kLogAt, 10), kv(b, kLogAt + 10, 10, 0x22)});
  write_page(9, {kv(c, kLogAt + 20, 10)});
  HotTail tail;
  tail.entries = {kv(spread_key(7), kLogAt + 30, 10)};
  auto eager = open(tail);
  file_->largest_read = 0;
  auto lazy = open_lazily(tail);
  EXPECT_EQ(file_->largest_read, 0u);  // nothing of the block read yet
  EXPECT_FALSE(lazy->needs_dirty_startup());
  const Bytes hot_key = tail.entries[0].key;
  for (const Bytes* k : {&a, &b, &c, &hot_key}) {
    EXPECT_EQ(kv_lookup_raw(*lazy->read_view(), *k), kv_lookup_raw(*eager->read_view(), *k));
    EXPECT_EQ(kv_lookup(*lazy->read_view(), *k), kv_lookup(*eager->read_view(), *k));
  }
  EXPECT_EQ(lazy->entry_count(), eager->entry_count());
  EXPECT_EQ(lazy->entry_count(), 4u);
  EXPECT_EQ(collect_all_kv_entries(*lazy->read_view()).size(), 3u);  // b is a tombstone
  eager->clear_hot_buffer();
  lazy->clear_hot_buffer();
}

// A page found damaged at its first use: the lookup reports the damage
// instead of an absent key, the store asks for a rebuild at the next open,
// and a flush does not write over the page (its new records stay in the hot
// buffer and the hot tail).
TEST_F(LazyKvStoreTest, ADamagedPageIsAnErrorAtFirstUseAndIsNotWrittenOver) {
  const Bytes key = key_in_bucket(4, 45, 1), other = key_in_bucket(5, 45, 1);
  write_page(4, {kv(key, kLogAt)});
  write_page(5, {kv(other, kLogAt + 100)});
  file_->data[kBlockAt + 4 * 1450 + 20] ^= 0xFF;
  const Bytes damaged = page_on_disk(4);
  log::TEST_Capture cap;
  auto store = open_lazily();
  EXPECT_FALSE(store->needs_dirty_startup());  // not read yet

  auto found = kv_find(*store->read_view(), key, false);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().to_string().find("KV bucket page 4 failed its check"), std::string::npos)
      << found.error().to_string();
  EXPECT_FALSE(kv_find(*store->read_view(), key, true).ok());
  EXPECT_TRUE(store->needs_dirty_startup());
  EXPECT_EQ(cap.matching("KV bucket page failed its check when first read").size(), 1u);
  auto fine = kv_find(*store->read_view(), other, false);
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->has_value());

  const KvEntry added = kv(key_in_bucket(4, 45, 2), kLogAt + 200);
  ASSERT_TRUE(store->insert(added).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(page_on_disk(4), damaged);
  EXPECT_EQ(kv_lookup(*store->read_view(), added.key), added);
  MemFile reader(file_);
  auto tail = read_hot_tail(reader, kLogAt, 32);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->entries, (std::vector<KvEntry>{added}));
  store->clear_hot_buffer();
}

// A view published before a flush goes on seeing the pages as they were,
// also those it never read: the flush hands the old bytes over before it
// writes the new ones.
TEST_F(LazyKvStoreTest, AViewKeepsThePagesOfItsTimeAcrossAFlush) {
  const Bytes old_key = key_in_bucket(4, 45, 1), new_key = key_in_bucket(4, 45, 2);
  write_page(4, {kv(old_key, kLogAt)});
  auto store = open_lazily();
  auto before = store->read_view();  // page 4 not read yet
  ASSERT_TRUE(store->insert(kv(new_key, kLogAt + 100)).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(decode_page(page_on_disk(4), 32)->size(), 2u);
  EXPECT_EQ(kv_lookup(*before, old_key), kv(old_key, kLogAt));
  EXPECT_FALSE(kv_lookup(*before, new_key).has_value());
  EXPECT_EQ(kv_lookup(*store->read_view(), new_key), kv(new_key, kLogAt + 100));
  EXPECT_EQ(kv_lookup(*store->read_view(), old_key), kv(old_key, kLogAt));
}

// A growth writes the whole block over pages a lazy open never read: a view
// from before still sees them as they were, and the count of keys is the
// rewritten block's, not that plus the slots of the pages as opened.
TEST_F(LazyKvStoreTest, ABlockRewrittenOverUnreadPagesKeepsOldViewsAndItsOwnCount) {
  const Bytes a = key_in_bucket(4, 45, 1), b = key_in_bucket(4, 45, 2);
  write_page(4, {kv(a, kLogAt), kv(b, kLogAt + 10)});
  auto store = open_lazily();
  auto before = store->read_view();
  const std::vector<KvEntry> entries = {kv(spread_key(1), kLogAt + 20), kv(spread_key(2), kLogAt + 30),
                                        kv(spread_key(3), kLogAt + 40)};
  ASSERT_TRUE(store->rewrite_at_stage(0, entries).ok());
  EXPECT_EQ(store->entry_count(), 3u);
  EXPECT_EQ(kv_lookup(*before, a), kv(a, kLogAt));
  EXPECT_EQ(kv_lookup(*before, b), kv(b, kLogAt + 10));
  store->publish_read_view();
  EXPECT_FALSE(kv_lookup(*store->read_view(), a).has_value());
  EXPECT_EQ(kv_lookup(*store->read_view(), spread_key(3)), kv(spread_key(3), kLogAt + 40));
  store->clear_hot_buffer();
}

// At rest the store lets go of its page images and reads each again when
// next used. A view from before that never read a page goes on seeing it
// as it was, when a flush after a later drop writes over it.
TEST_F(LazyKvStoreTest, DroppedPagesAreReadAgainAndOlderViewsKeepTheirs) {
  const Bytes old_key = key_in_bucket(4, 45, 1), new_key = key_in_bucket(4, 45, 2);
  const Bytes other = key_in_bucket(9, 45, 1);
  write_page(4, {kv(old_key, kLogAt)});
  write_page(9, {kv(other, kLogAt + 10)});
  auto store = open_lazily();
  ASSERT_TRUE(store->drop_page_images());
  auto dropped = store->read_view();
  for (size_t b = 0; b < 45; ++b) EXPECT_EQ(dropped->pages->loaded(b), nullptr) << b;
  EXPECT_EQ(kv_lookup(*dropped, other), kv(other, kLogAt + 10));  // read again
  EXPECT_EQ(store->entry_count(), 2u);

  ASSERT_TRUE(store->drop_page_images());  // page 4 never read by `dropped`
  ASSERT_TRUE(store->insert(kv(new_key, kLogAt + 100)).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(decode_page(page_on_disk(4), 32)->size(), 2u);
  EXPECT_EQ(kv_lookup(*dropped, old_key), kv(old_key, kLogAt));
  EXPECT_FALSE(kv_lookup(*dropped, new_key).has_value());
  EXPECT_EQ(kv_lookup(*store->read_view(), new_key), kv(new_key, kLogAt + 100));

  // Dropped again, the pages come back from the file as the flush left them.
  ASSERT_TRUE(store->drop_page_images());
  EXPECT_EQ(kv_lookup(*store->read_view(), new_key), kv(new_key, kLogAt + 100));
  EXPECT_EQ(kv_lookup(*store->read_view(), old_key), kv(old_key, kLogAt));
}

// The images stay while the pages in memory may be unlike the file's or
// are about to change whole.
TEST_F(LazyKvStoreTest, PagesStayWhileTheyMayDifferFromTheFile) {
  const Bytes key = key_in_bucket(4, 45, 1);
  struct Case {
    const char* name;
    std::function<void(DiskKVStore&)> setup;
  };
  const std::vector<Case> cases = {
      {"in a transaction", [](DiskKVStore& s) { s.push_undo_frame(); }},
      {"with a pending expansion", [](DiskKVStore& s) { ASSERT_TRUE(s.resize().ok()); }},
      {"after damage was seen",
       [&](DiskKVStore& s) { EXPECT_FALSE(kv_find(*s.read_view(), key, false).ok()); }},
      {"with the block's pages not written yet", [](DiskKVStore& s) { s.set_stage(1); }},
  };
  for (const Case& c : cases) {
    write_page(4, {kv(key, kLogAt)});
    if (std::string(c.name) == "after damage was seen") file_->data[kBlockAt + 4 * 1450 + 20] ^= 0xFF;
    log::TEST_Capture cap;
    auto store = open_lazily();
    c.setup(*store);
    EXPECT_FALSE(store->drop_page_images()) << c.name;
    store->clear_hot_buffer();
  }
}

// A flush copies the chunks of the page list it changes, not the whole list:
// untouched pages stay shared with the views before it.
TEST_F(LazyKvStoreTest, AFlushSharesTheUntouchedPagesWithEarlierViews) {
  auto store = create();
  auto before = store->read_view();
  const Bytes key = key_in_bucket(40, 45, 1);
  ASSERT_TRUE(store->insert(kv(key, kLogAt)).ok());
  ASSERT_TRUE(store->flush().ok());
  auto after = store->read_view();
  ASSERT_NE(before->pages, after->pages);
  for (size_t b = 0; b < 45; ++b) {
    const bool same = before->pages->loaded(b) == after->pages->loaded(b);
    EXPECT_EQ(same, b != 40) << b;
  }
}

// Undo through nested frames: an inner frame that commits hands its keys
// down without replacing what the outer frame remembered, and a rollback
// brings back each key's record from before the outer frame (a key new
// there becomes a tombstone). The keys the hot buffer takes back come in
// key order, so the hot tail is the same whatever order they changed in.
TEST_F(DiskKVStoreTest, RollbackRestoresRecordsFromBeforeTheOuterFrame) {
  const std::vector<uint64_t> orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
  Bytes first_tail;
  for (const auto& order : orders) {
    file_ = std::make_shared<test::MemFileState>();
    auto store = create();
    std::vector<Bytes> keys;
    for (uint64_t n = 0; n < 4; ++n) keys.push_back(spread_key(n));
    const KvEntry old0 = kv(keys[0], kLogAt + 10);
    const KvEntry old1 = kv(keys[1], kLogAt + 20, 100, 0x21);  // a tombstone before
    ASSERT_TRUE(store->insert(old0).ok());
    ASSERT_TRUE(store->insert(old1).ok());
    ASSERT_TRUE(store->flush().ok());  // both in the pages, the hot buffer empty

    store->push_undo_frame();
    ASSERT_TRUE(store->insert(kv(keys[order[0]], kLogAt + 1000)).ok());
    store->push_undo_frame();
    std::vector<KvEntry> inner;
    for (uint64_t k : order) inner.push_back(kv(keys[k], kLogAt + 2000 + k));
    ASSERT_TRUE(store->insert_many(inner).ok());
    store->commit_undo_frame();
    EXPECT_EQ(store->undo_depth(), 1u);
    ASSERT_TRUE(store->flush().ok());  // the hot buffer no longer holds any of them
    store->rollback_undo_frame();
    EXPECT_EQ(store->undo_depth(), 0u);

    const auto view = store->read_view();
    EXPECT_EQ(kv_lookup_raw(*view, keys[0]), old0);
    EXPECT_EQ(kv_lookup_raw(*view, keys[1]), old1);
    for (uint64_t k : {2, 3}) {
      auto now = kv_lookup_raw(*view, keys[k]);
      ASSERT_TRUE(now.has_value()) << k;
      EXPECT_TRUE(now->deleted()) << k;
      EXPECT_EQ(now->offset, kLogAt + 2000 + k) << k;
      EXPECT_FALSE(kv_lookup(*view, keys[k]).has_value()) << k;
    }
    ASSERT_TRUE(store->flush_hot_buffer().ok());
    const Bytes tail(file_->data.begin() + static_cast<std::ptrdiff_t>(kLogAt), file_->data.end());
    if (first_tail.empty()) first_tail = tail;
    EXPECT_EQ(tail, first_tail) << "order " << order[0] << order[1] << order[2] << order[3];
  }
}

}  // namespace
}  // namespace fenndb::engine
