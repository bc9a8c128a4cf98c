// The page merge of DiskKVStore (flush, resize, flush_to_pages, bulk_insert,
// read_all_entries and the flush on drop).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "engine/disk_kv_store.h"
#include "engine/kv_pages.h"
#include "engine/metrics.h"
#include "error_of.h"
#include "kv_store_fixture.h"
#include "platform/log.h"
#include "test_util/fault_file.h"

namespace fenndb::engine {
namespace {

using test::FaultFile;
using test::FaultPlan;
using test::MemFile;

uint64_t flush_samples() {
  return metrics::histogram(metrics::kKvFlushDurationSeconds).snapshot().count;
}

class KvFlushTest : public KvStoreTest {
 protected:
  // A store whose file fails on plan_'s command.
  std::unique_ptr<DiskKVStore> create_faulty(uint64_t hot_tail_offset = kLogAt) {
    auto s =
        DiskKVStore::create(std::make_unique<FaultFile>(std::make_unique<MemFile>(file_), plan_),
                            stage0_layout(hot_tail_offset));
    EXPECT_TRUE(s.ok());
    plan_->events.clear();
    plan_->writes = plan_->syncs = 0;
    return std::move(*s);
  }
  std::vector<KvEntry> slots_on_disk(uint64_t bucket) const {
    auto page = decode_page(page_on_disk(bucket), 32);
    EXPECT_TRUE(page.ok()) << error_of(page);
    return page.ok() ? *page : std::vector<KvEntry>{};
  }
  std::optional<HotTail> hot_tail_on_disk(uint64_t at = kLogAt) const {
    MemFile reader(file_);
    return read_hot_tail(reader, at, 32);
  }

  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

TEST_F(KvFlushTest, EmptyFlushDoesNothing) {
  auto store = create_faulty();
  ASSERT_TRUE(log::set_filter("info,fenndb::engine::disk_kv_store=debug"));
  log::TEST_Capture cap;
  const uint64_t samples = flush_samples();
  EXPECT_TRUE(store->flush().ok());
  log::set_filter("info");
  EXPECT_TRUE(plan_->events.empty());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(flush_samples(), samples);
}

// 33 new keys of one bucket: 32 fill its page, the last one stays in the hot
// buffer and the hot tail, and stage 1 (361 pages of 1450 bytes) is asked for.
TEST_F(KvFlushTest, ThirtyThreeKeysIntoOneBucketAskForStageOne) {
  auto store = create();
  std::vector<Bytes> keys;
  for (uint32_t i = 0; i < 33; ++i) keys.push_back(key_in_bucket(17, kStage0Buckets, i));
  for (uint32_t i = 0; i < 33; ++i) ASSERT_TRUE(store->insert(kv(keys[i], kLogAt + 100 * i)).ok());
  const uint64_t samples = flush_samples();
  log::TEST_Capture cap;
  log::set_filter("debug");
  ASSERT_TRUE(store->flush().ok());
  log::set_filter("info");

  // An engine internal: not for the user's log at the default level.
  auto info = cap.matching("KV block expansion needed", "fenndb::engine::disk_kv_store");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message,
            "KV block expansion needed: stage 1 requires 523450B, current block is 65536B");
  EXPECT_EQ(info[0].level, spdlog::level::debug);
  EXPECT_EQ(store->pending_expansion(), std::optional<KvStage>(1));
  EXPECT_EQ(store->stage(), 0);
  EXPECT_EQ(store->kv_block_length(), 65536u);
  EXPECT_EQ(slots_on_disk(17).size(), 32u);
  ASSERT_EQ(store->hot_buffer().size(), 1u);
  const KvEntry left = store->hot_buffer().entry(0);
  auto tail = hot_tail_on_disk();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->entries, (std::vector<KvEntry>{left}));
  EXPECT_EQ(flush_samples(), samples + 1);
  auto view = store->read_view();
  for (uint32_t i = 0; i < 33; ++i) ASSERT_EQ(kv_lookup(*view, keys[i])->offset, kLogAt + 100 * i);

  // Taking the request leaves none; the next overflowing flush asks again.
  EXPECT_EQ(store->take_pending_expansion(), std::optional<KvStage>(1));
  EXPECT_FALSE(store->pending_expansion().has_value());
  ASSERT_TRUE(store->insert(kv(key_in_bucket(17, kStage0Buckets, 99), kLogAt)).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(store->pending_expansion(), std::optional<KvStage>(1));
  EXPECT_EQ(store->hot_buffer().size(), 2u);
}

TEST_F(KvFlushTest, AKeyWithASlotReplacesItInAFullPage) {
  auto store = create();
  for (uint32_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(store->insert(kv(key_in_bucket(3, kStage0Buckets, i), kLogAt + i)).ok());
  }
  ASSERT_TRUE(store->flush().ok());
  const Bytes key = key_in_bucket(3, kStage0Buckets, 5);
  auto before = slots_on_disk(3);
  auto at =
      std::find_if(before.begin(), before.end(), [&](const KvEntry& e) { return e.key == key; });
  ASSERT_NE(at, before.end());
  *at = kv(key, kLogAt + 999, 7);

  ASSERT_TRUE(store->insert(*at).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_FALSE(store->pending_expansion().has_value());
  EXPECT_TRUE(store->hot_buffer().empty());
  EXPECT_EQ(slots_on_disk(3), before);  // replaced in place, nothing else moved
}

TEST_F(KvFlushTest, ResizeAsksForTheNextStageUntilTheLast) {
  auto store = create();
  ASSERT_TRUE(store->resize().ok());
  EXPECT_EQ(store->pending_expansion(), std::optional<KvStage>(1));
  EXPECT_EQ(store->stage(), 0);
  store->set_stage(8);
  log::TEST_Capture cap;
  log::set_filter("debug");
  ASSERT_TRUE(store->resize().ok());
  log::set_filter("info");
  EXPECT_EQ(cap.matching("stage 9 requires 8589933400B, current block is 4294967296B").size(), 1u);
  store->set_stage(9);
  EXPECT_EQ(error_of(store->resize()),
            EngineError::io(IoError::other("KV store at maximum stage — cannot resize further"))
                .debug_string());
}

// At the last stage an overflowing flush fails, and the overflow is still
// found through the hot buffer.
TEST_F(KvFlushTest, OverflowAtTheLastStageFailsAndKeepsTheRecords) {
  auto store = create();
  store->set_stage(9);
  const uint64_t buckets = store->bucket_count();
  std::vector<Bytes> keys;
  for (uint32_t i = 0; i < 33; ++i) keys.push_back(key_in_bucket(0, buckets, i));
  for (const Bytes& k : keys) store->buffer_kv_entry(kv(k, kLogAt));
  auto r = store->flush();
  EXPECT_EQ(error_of(r),
            EngineError::io(IoError::other("KV store at maximum stage — cannot resize further"))
                .debug_string());
  EXPECT_EQ(store->hot_buffer().size(), 1u);
  auto view = store->read_view();
  for (const Bytes& k : keys) EXPECT_TRUE(kv_lookup(*view, k).has_value());
  store->clear_hot_buffer();  // nothing to flush on drop
}

// Flush after flush, with the store reopened now and then, every page holds
// exactly what encode_page makes of its records merged one at a time
// (replaced in place, new ones appended, tombstones too), up to full pages.
TEST_F(KvFlushTest, MergedPagesAreTheEncodingOfTheirRecords) {
  std::mt19937_64 rng(1216);
  std::vector<std::vector<KvEntry>> model(kStage0Buckets);
  std::unique_ptr<DiskKVStore> store = create();
  for (int round = 0; round < 60; ++round) {
    if (round % 3 == 2) {
      store.reset();
      auto opened = DiskKVStore::open(std::make_unique<MemFile>(file_), stage0_layout(),
                                      HotTail{}, 1);
      ASSERT_TRUE(opened.ok()) << error_of(opened);
      store = std::move(*opened);
    }
    // The hot buffer keeps one record per key, the latest, in first-seen
    // order: the order the page merge takes them in.
    std::vector<KvEntry> hot;
    for (int i = static_cast<int>(rng() % 120); i > 0; --i) {
      const uint64_t bucket = rng() % 6;  // a few buckets, so pages fill up
      const KvEntry e = kv(key_in_bucket(bucket, kStage0Buckets, static_cast<uint32_t>(rng() % 32)),
                           rng() % (uint64_t{1} << 40), static_cast<uint32_t>(rng()),
                           static_cast<uint8_t>(rng() % 4 == 0 ? 0x21 : 1));
      store->buffer_kv_entry(e);
      auto same = std::ranges::find(hot, e.key, &KvEntry::key);
      if (same != hot.end()) {
        *same = e;
      } else {
        hot.push_back(e);
      }
    }
    ASSERT_TRUE(store->flush().ok()) << round;
    for (const KvEntry& e : hot) {
      ASSERT_TRUE(page_upsert(model[bucket_for_hash(e.key, kStage0Buckets)], e));
    }
    for (uint64_t b = 0; b < kStage0Buckets; ++b) {
      ASSERT_EQ(page_on_disk(b), model[b].empty() && page_on_disk(b) == Bytes(1450, 0)
                                     ? Bytes(1450, 0)
                                     : encode_page(model[b], 32))
          << "bucket " << b << " round " << round;
    }
  }
}

// Flushes from a handful of records to many times the bucket count, spread
// over every bucket (the last one too) and arriving in no bucket order: each
// page is the encoding of its own records in the order they came in, a few
// of them the same key again.
TEST_F(KvFlushTest, FlushesOfAnySizeGiveEachBucketItsRecordsInOrder) {
  std::mt19937_64 rng(2026);
  std::vector<std::vector<KvEntry>> model(kStage0Buckets);
  std::unique_ptr<DiskKVStore> store = create();
  std::vector<Bytes> keys;
  for (const size_t n : {size_t{1}, size_t{3}, size_t{11}, size_t{12}, size_t{45}, size_t{180},
                         size_t{400}}) {
    std::vector<KvEntry> hot;  // one per key, the latest, in first-seen order
    for (size_t i = 0; i < n; ++i) {
      size_t k = keys.size();
      if (k > 0 && rng() % 5 == 0) {
        k = rng() % k;  // a key seen before, this round or an earlier one
      } else {
        const uint64_t bucket = i % 4 == 0 ? kStage0Buckets - 1 : rng() % kStage0Buckets;
        keys.push_back(key_in_bucket(bucket, kStage0Buckets, static_cast<uint32_t>(k)));
      }
      const KvEntry e = kv(keys[k], rng() % (uint64_t{1} << 40), static_cast<uint32_t>(rng()), 1);
      store->buffer_kv_entry(e);
      auto same = std::ranges::find(hot, e.key, &KvEntry::key);
      if (same != hot.end()) {
        *same = e;
      } else {
        hot.push_back(e);
      }
    }
    ASSERT_TRUE(store->flush().ok()) << n;
    for (const KvEntry& e : hot) {
      // Keys of the last bucket fill it; what it refuses stays in the hot buffer.
      page_upsert(model[bucket_for_hash(e.key, kStage0Buckets)], e);
    }
    for (uint64_t b = 0; b < kStage0Buckets; ++b) {
      const Bytes want = model[b].empty() ? Bytes(1450, 0) : encode_page(model[b], 32);
      ASSERT_EQ(page_on_disk(b), want) << "bucket " << b << " after a flush of " << n;
    }
  }
  store->clear_hot_buffer();
}

TEST_F(KvFlushTest, PageWriteFailureKeepsTheHotBuffer) {
  auto store = create_faulty();
  std::vector<KvEntry> entries;
  for (uint32_t i = 0; i < 3; ++i)
    entries.push_back(kv(key_in_bucket(i, kStage0Buckets, 0), kLogAt + i));
  for (const KvEntry& e : entries) ASSERT_TRUE(store->insert(e).ok());
  plan_->fail_nth_write(2);  // the second page
  EXPECT_FALSE(store->flush().ok());
  EXPECT_EQ(store->hot_buffer().size(), 3u);
  auto view = store->read_view();
  for (const KvEntry& e : entries) EXPECT_EQ(kv_lookup(*view, e.key), e);

  ASSERT_TRUE(store->flush().ok());
  EXPECT_TRUE(store->hot_buffer().empty());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(slots_on_disk(i), (std::vector<KvEntry>{entries[i]}));
}

TEST_F(KvFlushTest, HotTailFailureAfterPagesIsReportedAsSuch) {
  auto store = create_faulty();
  const KvEntry e = kv(spread_key(1), kLogAt);
  ASSERT_TRUE(store->insert(e).ok());
  ASSERT_TRUE(store->flush_hot_buffer().ok());
  plan_->fail_nth_write(3);  // the old hot tail's magic, the page, then the new hot tail
  auto r = store->flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "IO error: Failed to write hot tail after page flush: IO error: Input/output error "
            "(os error 5)");
  EXPECT_TRUE(store->hot_buffer().empty());  // the page holds it
  EXPECT_EQ(kv_lookup(*store->read_view(), e.key), e);
}

// A page is written in place, and a power cut in the middle may tear it.
// By the first page write the hot tail a header may name is unreadable and
// synced, so that an open after the cut rebuilds the index instead of
// trusting the pages; the flush's own hot tail comes after them.
TEST_F(KvFlushTest, TheOldHotTailIsUnreadableOnDiskBeforeAPageIsWritten) {
  auto store = create_faulty();
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt)).ok());
  ASSERT_TRUE(store->flush_hot_buffer().ok());
  MemFile disk(file_);
  ASSERT_TRUE(read_hot_tail(disk, kLogAt, 32).has_value());
  plan_->events.clear();
  plan_->fail_nth_write(2);  // the page
  ASSERT_FALSE(store->flush().ok());
  EXPECT_FALSE(read_hot_tail(disk, kLogAt, 32).has_value());
  ASSERT_EQ(plan_->events.size(), 3u);
  EXPECT_EQ(plan_->events[1], "sync");
  EXPECT_EQ(plan_->events[2].rfind("fail write ", 0), 0u) << plan_->events[2];

  ASSERT_TRUE(store->flush().ok());
  auto tail = read_hot_tail(disk, kLogAt, 32);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->entries.empty());  // the page holds the record
}

// Inside a transaction the hot tail is retired before the first flush only,
// unless a hot tail was written since (the timer writes one during a
// transaction): a transaction that appended nothing has it where the
// header's is, so the next flush must retire it again.
TEST_F(KvFlushTest, AHotTailWrittenDuringATransactionIsRetiredBeforeTheNextFlush) {
  auto store = create_faulty();
  ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt)).ok());
  ASSERT_TRUE(store->flush_hot_buffer().ok());
  store->push_undo_frame();
  ASSERT_TRUE(store->insert(kv(spread_key(2), kLogAt)).ok());
  ASSERT_TRUE(store->flush().ok());
  ASSERT_TRUE(store->insert(kv(spread_key(3), kLogAt)).ok());
  ASSERT_TRUE(store->flush_hot_buffer().ok());  // as the timer does
  MemFile disk(file_);
  ASSERT_TRUE(read_hot_tail(disk, kLogAt, 32).has_value());
  ASSERT_TRUE(store->insert(kv(spread_key(4), kLogAt)).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_FALSE(read_hot_tail(disk, kLogAt, 32).has_value());
  store->commit_undo_frame();
}

TEST_F(KvFlushTest, FlushToPagesKeepsOnlyWhatDidNotFit) {
  auto store = create();
  for (uint32_t i = 0; i < 34; ++i)
    store->buffer_kv_entry(kv(key_in_bucket(8, kStage0Buckets, i), kLogAt));
  store->buffer_kv_entry(kv(spread_key(1), kLogAt));
  const size_t size_before = file_->data.size();
  ASSERT_TRUE(store->flush_to_pages().ok());
  EXPECT_EQ(store->hot_buffer().size(), 2u);
  EXPECT_FALSE(store->pending_expansion().has_value());
  EXPECT_EQ(file_->data.size(), size_before);  // no hot tail
  EXPECT_EQ(slots_on_disk(8).size(), 32u);
  store->clear_hot_buffer();
}

// 1,000 entries into an empty store: pages are written once, at 512, and 488
// stay in the hot buffer.
TEST_F(KvFlushTest, BulkInsertOfAThousandLeaves488) {
  auto store = create_faulty();
  std::vector<KvEntry> entries;
  for (uint32_t i = 0; i < 1000; ++i) entries.push_back(kv(spread_key(i), kLogAt + 64 * i, 64));
  store->bulk_insert(entries);
  EXPECT_EQ(store->hot_buffer().size(), 488u);
  EXPECT_EQ(store->entry_count(), 1000u);
  EXPECT_EQ(plan_->syncs, 1);  // one page merge
  size_t in_pages = 0;
  for (uint64_t b = 0; b < kStage0Buckets; ++b) in_pages += slots_on_disk(b).size();
  EXPECT_EQ(in_pages, 512u);

  // Inserted again: no new keys, whether they sit in pages or in the buffer.
  store->bulk_insert(std::span(entries).first(600));
  EXPECT_EQ(store->entry_count(), 1000u);
  store->clear_hot_buffer();
}

TEST_F(KvFlushTest, BulkInsertCarriesOnAfterAFailedPageWrite) {
  auto store = create_faulty();
  std::vector<KvEntry> entries;
  for (uint32_t i = 0; i < 600; ++i) entries.push_back(kv(spread_key(i), kLogAt + i));
  plan_->fail_nth_sync(1);
  log::TEST_Capture cap;
  store->bulk_insert(entries);
  EXPECT_EQ(cap.matching("Flush failed during bulk_insert: IO error: Input/output error").size(),
            1u);
  // The failed merge at 512 kept its records; the 513th entry's merge wrote
  // them, and the last 87 entries wait in the hot buffer.
  EXPECT_EQ(store->hot_buffer().size(), 87u);
  EXPECT_EQ(store->entry_count(), 600u);
}

TEST_F(KvFlushTest, ReadAllEntriesGivesOneRecordPerKey) {
  auto store = create();
  const Bytes a = spread_key(1), b = spread_key(2), c = spread_key(3);
  ASSERT_TRUE(store->insert(kv(a, kLogAt)).ok());
  ASSERT_TRUE(store->insert(kv(b, kLogAt + 100)).ok());
  ASSERT_TRUE(store->flush().ok());
  ASSERT_TRUE(store->insert(kv(b, kLogAt + 200)).ok());
  ASSERT_TRUE(store->insert(kv(c, kLogAt + 300)).ok());
  ASSERT_TRUE(store->mark_deleted(a, 0x20));
  auto all = store->read_all_entries();
  ASSERT_TRUE(all.ok());
  std::sort(all->begin(), all->end(),
            [](const KvEntry& x, const KvEntry& y) { return x.offset < y.offset; });
  EXPECT_EQ(*all, (std::vector<KvEntry>{kv(a, kLogAt, 100, 0x21), kv(b, kLogAt + 200),
                                        kv(c, kLogAt + 300)}));
}

TEST_F(KvFlushTest, DropFlushesTheHotBuffer) {
  const Bytes key = key_in_bucket(6, kStage0Buckets, 1);
  {
    auto store = create();
    ASSERT_TRUE(store->insert(kv(key, kLogAt)).ok());
  }
  EXPECT_EQ(slots_on_disk(6), (std::vector<KvEntry>{kv(key, kLogAt)}));
  EXPECT_EQ(file_->data.size(), kLogAt + 18);

  log::TEST_Capture cap;
  {
    auto store = create_faulty();
    ASSERT_TRUE(store->insert(kv(key, kLogAt + 5)).ok());
    plan_->fail_nth_sync(1);
  }
  EXPECT_EQ(
      cap.matching("DiskKVStore: failed to flush on drop: IO error: Input/output error").size(),
      1u);
}

// A page that fails its check during a flush used to be reset to zeros,
// silently dropping every record it held from the index until the next
// rebuild, which nothing then asked for.
TEST_F(KvFlushTest, CorruptPageDuringFlushLosesNoEntries) {
  const uint64_t bucket = 12;
  std::vector<KvEntry> old_entries;
  for (uint32_t i = 0; i < 5; ++i) {
    old_entries.push_back(kv(key_in_bucket(bucket, kStage0Buckets, i), kLogAt + 100 * i));
  }
  const KvEntry added = kv(key_in_bucket(bucket, kStage0Buckets, 50), kLogAt + 900);

  {
    // The flush merges into its own copy of the page, which it knows to be
    // what it last wrote, without reading the page back: the damage is
    // simply overwritten.
    SCOPED_TRACE("damaged on disk after it was written: rewritten from memory");
    auto store = create();
    for (const KvEntry& e : old_entries) ASSERT_TRUE(store->insert(e).ok());
    ASSERT_TRUE(store->flush().ok());
    file_->data[kBlockAt + bucket * 1450 + 40] ^= 0x55;
    ASSERT_TRUE(store->insert(added).ok());
    log::TEST_Capture cap;
    ASSERT_TRUE(store->flush().ok());
    EXPECT_TRUE(cap.matching("Corrupt KV page at bucket 12").empty());
    EXPECT_FALSE(store->needs_dirty_startup());
    auto slots = slots_on_disk(bucket);
    EXPECT_EQ(slots.size(), 6u);
    auto reopened = open_copy(file_->data, kLogAt);
    EXPECT_FALSE(reopened->needs_dirty_startup());
    for (const KvEntry& e : old_entries) EXPECT_EQ(kv_lookup(*reopened->read_view(), e.key), e);
    EXPECT_EQ(kv_lookup(*reopened->read_view(), added.key), added);
  }
  {
    SCOPED_TRACE("already damaged when opened: left for the rebuild");
    file_ = std::make_shared<test::MemFileState>();
    {
      auto seed = create();
      for (const KvEntry& e : old_entries) ASSERT_TRUE(seed->insert(e).ok());
      ASSERT_TRUE(seed->flush().ok());
    }
    file_->data[kBlockAt + bucket * 1450 + 40] ^= 0x55;
    const Bytes damaged = page_on_disk(bucket);

    auto opened = DiskKVStore::open(std::make_unique<MemFile>(file_), stage0_layout(),
                                    *hot_tail_on_disk(), 1);
    ASSERT_TRUE(opened.ok());
    auto store = std::move(*opened);
    ASSERT_TRUE(store->needs_dirty_startup());
    ASSERT_TRUE(store->insert(added).ok());
    ASSERT_TRUE(store->insert(kv(spread_key(1), kLogAt + 1000)).ok());
    log::TEST_Capture cap;
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(cap.matching("Corrupt KV page at bucket 12").size(), 1u);
    // The page stays damaged, so the next open still rebuilds the index from
    // the log; meanwhile the new record is served from the hot buffer and
    // kept in the hot tail.
    EXPECT_EQ(page_on_disk(bucket), damaged);
    EXPECT_TRUE(store->needs_dirty_startup());
    EXPECT_EQ(kv_lookup(*store->read_view(), added.key), added);
    EXPECT_FALSE(store->pending_expansion().has_value());
    auto tail = hot_tail_on_disk();
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->entries, (std::vector<KvEntry>{added}));
    EXPECT_TRUE(open_copy(file_->data, kLogAt)->needs_dirty_startup());
    store->clear_hot_buffer();
  }
}

// A flush over pages it knows to be the file's joins neighbouring runs
// separated by at most eight untouched pages into one gathered write, those
// pages written again as they were; a wider gap splits the write. Every
// page ends up as the encoding of its records either way.
TEST_F(KvFlushTest, ShortGapsOfUntouchedPagesJoinOneWrite) {
  struct Case {
    std::vector<uint64_t> buckets;
    std::vector<std::string> written;  // runs of pages written, "<first>..<last>"
  };
  const Case cases[] = {
      {{3, 4}, {"3..4"}},
      {{3, 5}, {"3..5"}},
      {{3, 12}, {"3..12"}},
      {{3, 13}, {"3..3", "13..13"}},
      {{0, 9, 18, 28}, {"0..18", "28..28"}},
      {{44}, {"44..44"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.buckets));
    file_ = std::make_shared<test::MemFileState>();
    auto store = create_faulty();
    std::vector<std::vector<KvEntry>> model(kStage0Buckets);
    // Every other page holds a record before: the gaps carry real pages.
    for (uint64_t b = 0; b < kStage0Buckets; b += 2) {
      const KvEntry e = kv(key_in_bucket(b, kStage0Buckets, 0), kLogAt + b);
      ASSERT_TRUE(store->insert(e).ok());
      model[b].push_back(e);
    }
    ASSERT_TRUE(store->flush().ok());
    plan_->events.clear();
    for (uint64_t b : c.buckets) {
      const KvEntry e = kv(key_in_bucket(b, kStage0Buckets, 7), kLogAt + 5000 + b);
      ASSERT_TRUE(store->insert(e).ok());
      ASSERT_TRUE(page_upsert(model[b], e));
    }
    ASSERT_TRUE(store->flush().ok());
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const std::string& ev : plan_->events) {
      uint64_t at = 0, len = 0;
      if (std::sscanf(ev.c_str(), "write %lu %lu", &at, &len) != 2) continue;
      if (at < kBlockAt || at >= kLogAt) continue;
      const uint64_t first = (at - kBlockAt) / 1450;
      const uint64_t last = (at + len - kBlockAt) / 1450 - 1;
      if (!runs.empty() && runs.back().second + 1 == first) {
        runs.back().second = last;
      } else {
        runs.emplace_back(first, last);
      }
    }
    std::vector<std::string> written;
    for (const auto& [first, last] : runs) written.push_back(fmt::format("{}..{}", first, last));
    EXPECT_EQ(written, c.written);
    for (uint64_t b = 0; b < kStage0Buckets; ++b) {
      EXPECT_EQ(page_on_disk(b), model[b].empty() ? Bytes(1450, 0) : encode_page(model[b], 32))
          << "bucket " << b;
    }
    auto reopened = open_copy(file_->data, kLogAt);
    EXPECT_FALSE(reopened->needs_dirty_startup());
    for (const auto& page : model) {
      for (const KvEntry& e : page) EXPECT_EQ(kv_lookup(*reopened->read_view(), e.key), e);
    }
  }
}

}  // namespace
}  // namespace fenndb::engine
