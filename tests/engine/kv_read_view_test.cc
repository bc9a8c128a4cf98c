#include "engine/kv_read_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "engine/kv_pages.h"
#include "kv_store_fixture.h"

namespace fenndb::engine {
namespace {

KvReadView view_of(std::vector<KvEntry> page_slots, uint64_t buckets,
                   std::vector<KvEntry> hot = {}) {
  KvReadView v;
  auto pages = std::make_shared<KvPageList>(buckets, make_page_image(Bytes(1450, 0), 32));
  if (!page_slots.empty()) {
    uint64_t b = bucket_for_hash(page_slots[0].key, buckets);
    (*pages)[b] = make_page_image(encode_page(page_slots, 32), 32);
  }
  v.pages = std::move(pages);
  v.bucket_count = buckets;
  for (const KvEntry& e : hot) v.hot.insert_or_assign(e);
  return v;
}

TEST(KvReadView, LookupsSeeTheHotBufferBeforeThePages) {
  const Bytes live = key_in_bucket(2, 5, 1), hidden = key_in_bucket(2, 5, 2);
  KvReadView v = view_of({kv(live, 100), kv(hidden, 200)}, 5, {kv(hidden, 300, 10, 0x21)});
  EXPECT_EQ(kv_lookup(v, live), kv(live, 100));
  EXPECT_FALSE(kv_lookup(v, hidden).has_value());  // a hot tombstone hides the page slot
  EXPECT_EQ(kv_lookup_raw(v, hidden), kv(hidden, 300, 10, 0x21));
  EXPECT_FALSE(kv_lookup_raw(v, key_in_bucket(2, 5, 3)).has_value());
}

// A view whose hot buffer comes as a shared copy and the records changed
// since: the newer part wins, and listing keeps the buffer's own order.
TEST(KvReadView, ChangedRecordsOverTheSharedCopy) {
  const Bytes a = key_in_bucket(0, 3, 1), b = key_in_bucket(1, 3, 1), c = key_in_bucket(2, 3, 1),
              d = key_in_bucket(2, 3, 2);
  KvReadView v = view_of({kv(c, 10)}, 3, {kv(b, 200), kv(d, 400)});
  auto base = std::make_shared<KvHotBuffer>();
  base->insert_or_assign(kv(a, 100));
  base->insert_or_assign(kv(b, 150));
  base->insert_or_assign(kv(c, 300, 10, 0x21));  // a tombstone over the page slot
  v.base = base;
  EXPECT_EQ(kv_lookup(v, a), kv(a, 100));
  EXPECT_EQ(kv_lookup(v, b), kv(b, 200));
  EXPECT_FALSE(kv_lookup(v, c).has_value());
  EXPECT_EQ(kv_lookup(v, d), kv(d, 400));
  EXPECT_EQ(collect_all_kv_entries(v), (std::vector<KvEntry>{kv(a, 100), kv(b, 200), kv(d, 400)}));
}

TEST(KvReadView, KeysThatNoPageCanHold) {
  Bytes ff(32, 0xFF);
  KvReadView v = view_of({kv(ff, 100)}, 5);
  EXPECT_EQ(kv_lookup(v, ff), kv(ff, 100));  // eight 0xFF bytes land in the last bucket
  const Bytes short_key = to_bytes("short");
  EXPECT_FALSE(kv_lookup(v, short_key).has_value());
  v.hot.insert_or_assign(kv(short_key, 5));
  EXPECT_EQ(kv_lookup(v, short_key)->offset, 5u);  // only the hot buffer holds other lengths

  KvReadView none;  // no buckets at all
  EXPECT_FALSE(kv_lookup_raw(none, ff).has_value());
  EXPECT_TRUE(collect_all_kv_entries(none).empty());
}

TEST(KvReadView, DamagedPagesContributeNothing) {
  const Bytes k = key_in_bucket(1, 3, 1);
  KvReadView v = view_of({kv(k, 100)}, 3);
  Bytes broken = (*v.pages)[1]->bytes;
  broken[30] ^= 1;
  auto pages = std::make_shared<KvPageList>(*v.pages);
  (*pages)[1] = make_page_image(broken, 32);
  EXPECT_FALSE((*pages)[1]->slot_count.has_value());
  v.pages = pages;
  EXPECT_FALSE(kv_lookup_raw(v, k).has_value());
  EXPECT_TRUE(collect_all_kv_entries(v).empty());
}

// The place a lookup hands on is the record kv_find finds, for every way a
// key can be held: page slot, hot record over a slot, hot tombstone, absent,
// a damaged page (an error either way, never "absent").
TEST(KvReadView, PlaceLookupsAgreeWithRecordLookups) {
  const Bytes live = key_in_bucket(2, 5, 1), hidden = key_in_bucket(2, 5, 2),
              newer = key_in_bucket(2, 5, 3), absent = key_in_bucket(2, 5, 4),
              damaged = key_in_bucket(1, 5, 1);
  KvReadView v = view_of({kv(live, 100), kv(hidden, 200), kv(newer, 250)}, 5,
                         {kv(hidden, 300, 10, 0x21), kv(newer, 400, 20, 0x02)});
  auto pages = std::make_shared<KvPageList>(*v.pages);
  Bytes broken = encode_page(std::vector<KvEntry>{kv(damaged, 500)}, 32);
  broken[30] ^= 1;
  (*pages)[1] = make_page_image(broken, 32);
  v.pages = pages;
  for (const Bytes& key : {live, hidden, newer, absent, damaged}) {
    for (bool include_deleted : {false, true}) {
      SCOPED_TRACE(to_hex(key) + (include_deleted ? " with tombstones" : ""));
      auto record = kv_find(v, key, include_deleted);
      auto place = kv_find_place(v, key, include_deleted);
      ASSERT_EQ(record.ok(), place.ok());
      if (!record.ok()) {
        EXPECT_EQ(key, damaged);
        EXPECT_EQ(record.error().to_string(), place.error().to_string());
        continue;
      }
      ASSERT_EQ(record->has_value(), place->has_value());
      if (!record->has_value()) continue;
      EXPECT_EQ((*record)->key, key);
      EXPECT_EQ((*record)->offset, (*place)->offset);
      EXPECT_EQ((*record)->length, (*place)->length);
      EXPECT_EQ((*record)->type_flags, (*place)->type_flags);
    }
  }
  EXPECT_EQ(kv_find_place(v, newer, false)->value().offset, 400u);
  EXPECT_FALSE(kv_find_place(v, hidden, false)->has_value());
  EXPECT_EQ(kv_find_place(v, hidden, true)->value().offset, 300u);
  EXPECT_EQ(kv_find_place(v, live, false)->value().offset, 100u);
  EXPECT_FALSE(kv_find_place(v, absent, true)->has_value());
}

// A copy of a page list shares its pages until it changes one; changing
// pages of the copy (in the first, a middle and the last chunk, and at chunk
// edges) leaves every page of the original as it was, by every way of
// reaching a page.
TEST(KvPageList, ACopyChangesOnlyItsOwnPages) {
  const uint64_t buckets = 3 * KvPageList::kChunkPages + 5;
  auto page_for = [&](uint64_t b, uint64_t offset) {
    const std::vector<KvEntry> slots = {kv(key_in_bucket(b, buckets, 1), offset)};
    return make_page_image(encode_page(slots, 32), 32);
  };
  KvPageList original(buckets, make_page_image(Bytes(1450, 0), 32));
  for (uint64_t b = 0; b < buckets; ++b) original[b] = page_for(b, 1000 + b);
  KvPageList copy(original);
  const std::vector<uint64_t> changed = {0, KvPageList::kChunkPages - 1, KvPageList::kChunkPages,
                                         2 * KvPageList::kChunkPages + 3, buckets - 1};
  for (uint64_t b : changed) copy[b] = page_for(b, 5000 + b);

  auto offset_in = [&](const KvPageList& list, uint64_t b) {
    auto page = list.page(b);
    EXPECT_TRUE(page.ok());
    EXPECT_EQ(*page, list.loaded(b));
    EXPECT_EQ(*page, list[b].get());
    auto found = find_in_checked_page((*page)->bytes, *(*page)->slot_count, 32,
                                      key_in_bucket(b, buckets, 1), false);
    return found ? found->offset : 0;
  };
  for (uint64_t b = 0; b < buckets; ++b) {
    const bool was_changed = std::find(changed.begin(), changed.end(), b) != changed.end();
    EXPECT_EQ(offset_in(original, b), 1000 + b) << b;
    EXPECT_EQ(offset_in(copy, b), (was_changed ? 5000 : 1000) + b) << b;
  }
}

// Page images hold their own copy of the bytes: images made, freed and made
// again (their storage reused) keep exactly what each was given, for both
// page sizes and for an odd length.
TEST(KvPageImage, ImagesKeepTheirOwnBytesWhenStorageIsReused) {
  for (size_t size : {kv_page_size(32), kv_page_size(64), size_t{9}}) {
    std::vector<KvPageBuffer> images;
    for (int round = 0; round < 3; ++round) {
      images.clear();
      for (size_t i = 0; i < 200; ++i) {
        Bytes bytes(size);
        for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(i * 7 + k + round);
        images.push_back(page_image(bytes, i % 3 == 0 ? std::nullopt : std::optional<size_t>(i)));
      }
      for (size_t i = 0; i < images.size(); ++i) {
        ASSERT_EQ(images[i]->bytes.size(), size);
        for (size_t k = 0; k < size; ++k) {
          ASSERT_EQ(images[i]->bytes[k], static_cast<uint8_t>(i * 7 + k + round)) << size << " " << i;
        }
        EXPECT_EQ(images[i]->slot_count, i % 3 == 0 ? std::nullopt : std::optional<size_t>(i));
      }
    }
  }
}

TEST(KvReadViewCell, OnlyTheLastStoredViewIsCurrent) {
  auto first = std::make_shared<const KvReadView>();
  KvReadViewCell cell(first);
  EXPECT_TRUE(cell.is_current(first.get()));
  auto second = std::make_shared<const KvReadView>();
  cell.store(second);
  EXPECT_FALSE(cell.is_current(first.get()));
  EXPECT_TRUE(cell.is_current(second.get()));
  EXPECT_EQ(cell.load(), second);
}

// Record i of generation g: its fields follow from (i, g), so a torn or
// mixed-up record cannot pass for a whole one.
KvEntry record(uint32_t i, uint32_t gen) {
  return KvEntry{key_in_bucket(i % kStage0Buckets, kStage0Buckets, i / kStage0Buckets),
                 kLogAt + 1000ull * i + 500ull * gen, 10 + i + gen, static_cast<uint8_t>(1 + gen)};
}

// Readers look keys up while a writer inserts, replaces, flushes and runs
// into full pages. Every key inserted before a reader loaded its view must be
// found, every key replaced before it must show the new record, and every
// record found must be one the writer wrote, whole.
TEST(KvReadViewConcurrency, ReadersSeeOldOrNewRecordsNeverTornOnes) {
  constexpr uint32_t kKeys = 1500;  // 33 or 34 a page: some stay in the hot buffer
  auto file = std::make_shared<test::MemFileState>();
  auto created =
      DiskKVStore::create(std::make_unique<test::MemFile>(file), stage0_layout(10'000'000));
  ASSERT_TRUE(created.ok());
  auto store = std::move(*created);
  std::shared_ptr<KvReadViewCell> cell = store->read_view_cell();

  std::atomic<uint32_t> inserted{0}, replaced{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> lookups{0}, failures{0};

  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!done.load(std::memory_order_acquire)) {
      const uint32_t n_new = replaced.load(std::memory_order_acquire);
      const uint32_t n_old = inserted.load(std::memory_order_acquire);
      std::shared_ptr<const KvReadView> view = cell->load();
      if (n_old == 0) continue;
      const uint32_t i = std::uniform_int_distribution<uint32_t>(0, n_old - 1)(rng);
      std::optional<KvEntry> got = kv_lookup(*view, record(i, 0).key);
      lookups.fetch_add(1, std::memory_order_relaxed);
      bool ok = got.has_value() && (*got == record(i, 1) || (i >= n_new && *got == record(i, 0)));
      if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 4; ++t) readers.emplace_back(reader, t + 1);

  int write_errors = 0;  // no ASSERT here: the readers must be joined
  for (uint32_t gen = 0; gen < 2; ++gen) {
    std::atomic<uint32_t>& progress = gen == 0 ? inserted : replaced;
    for (uint32_t i = 0; i < kKeys; ++i) {
      write_errors += !store->insert(record(i, gen)).ok();
      progress.store(i + 1, std::memory_order_release);
      if (i % 100 == 99) write_errors += !store->flush().ok();
    }
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(write_errors, 0);

  EXPECT_EQ(failures.load(), 0u) << "of " << lookups.load() << " lookups";
  EXPECT_GT(lookups.load(), 0u);
  EXPECT_TRUE(store->pending_expansion().has_value());  // the full pages were reached
  EXPECT_FALSE(store->hot_buffer().empty());
}

TEST(FreePageRuns, OnlyPagesWithoutALiveSlotAreGiven) {
  using Runs = std::vector<std::pair<size_t, size_t>>;
  // A block of 16 bytes in slots of 3 (the last byte belongs to none),
  // pages of 4 bytes: page k overlaps slots k*4/3 .. (k*4+3)/3.
  struct Case {
    std::vector<bool> free;
    Runs runs;
  } cases[] = {
      {{false, false, false, false, false}, {}},
      {{true, true, true, true, true}, {{0, 16}}},
      {{true, true, false, true, true}, {{0, 4}, {12, 16}}},   // slot 2 lives on pages 1 and 2
      {{false, true, true, true, true}, {{4, 16}}},
      {{true, true, true, true, false}, {{0, 12}}},
      {{false, false, false, false}, {{12, 16}}},  // slot 4 is past the list: free
  };
  for (const auto& c : cases) EXPECT_EQ(free_page_runs(16, 3, c.free, 4), c.runs);
}

}  // namespace
}  // namespace fenndb::engine
