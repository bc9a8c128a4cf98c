// Opening a database that needs recovery: the dirty startup with its index
// rebuild, a file without a valid KV block, and the mark that makes a
// rebuild cut short open dirty again.
#include <gtest/gtest.h>

#include <thread>

#include "engine/deletion_record.h"
#include "engine/entry_keys.h"
#include "engine/file_store.h"
#include "engine/kv_pages.h"
#include "engine/kv_stages.h"
#include "recovery_fixture.h"

namespace fenndb::engine {
namespace {

class EngineRecoveryTest : public RecoveryTest {
 protected:
  // A database of entries [0, n), shut down cleanly.
  void make_database(uint64_t n) {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, n);
    ASSERT_TRUE(e->shutdown().ok());
  }
};

TEST_F(EngineRecoveryTest, DamagedHotTailGivesADirtyStartupThatKeepsEveryEntry) {
  {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, 300);
    auto tx = e->begin_transaction();
    ASSERT_TRUE(tx.ok());
    store_range(*e, 300, 400);
    ASSERT_TRUE(tx->commit().ok());
  }
  const FileHeader before = disk_header();
  flip_byte(before.hot_tail_offset + 16);  // inside the block's CRC
  {
    log::TEST_Capture logs;
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(logs.matching("Corrupt or missing hot tail — will rebuild KV from WAL (dirty "
                            "startup)")
                  .size(),
              1u);
    EXPECT_EQ(logs.matching("Dirty startup: rebuilding KV index from full WAL scan...").size(), 1u);
    EXPECT_EQ(logs.matching("KV rebuild complete: 400 entries indexed in").size(), 1u);
    expect_range(*e, 0, 400);
    EXPECT_EQ(disk_header().entry_count, 400u);
    EXPECT_FALSE(disk_header().expansion_in_progress);
    // New entries go right after the last one found.
    EXPECT_EQ(*e->store_entry(EntryType::FileRecord, key_of(999), value_of(999)),
              before.hot_tail_offset);
  }
  auto e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 400);
  expect_range(*e, 999, 1000);
}

TEST_F(EngineRecoveryTest, ADirtyStartupMeasuresTheTreeOnlyOnceItIsRebuilt) {
  {
    auto e = create();
    ASSERT_TRUE(e);
    for (const char* path : {"/a/one.txt", "/a/b/two.txt", "/three.txt"}) {
      auto stored =
          store_file(*e, RequestContext::system(), path, as_bytes("content"), std::nullopt);
      ASSERT_TRUE(stored.ok()) << error_of(stored);
    }
    // What a crash leaves: the commits' hot tail, no bucket page written.
    write_file(dir_.path() / "crashed.fenndb", read_file(db()));
  }
  std::filesystem::rename(dir_.path() / "crashed.fenndb", db());
  flip_byte(disk_header().hot_tail_offset + 16);
  log::TEST_Capture logs;
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_EQ(logs.matching("KV rebuild complete").size(), 1u);
  EXPECT_TRUE(logs.matching("measure_live_tree failed").empty());
  EXPECT_EQ(e->counters()->get(Counter::kLiveFiles), 3u);
  EXPECT_EQ(e->counters()->get(Counter::kLiveDirectories), 2u);
}

TEST_F(EngineRecoveryTest, AnEmptyLogRebuildsIntoAFileThatOpensCleanAgain) {
  make_database(0);
  flip_byte(disk_header().hot_tail_offset);
  {
    log::TEST_Capture logs;
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(logs.matching("KV rebuild complete: 0 entries indexed in").size(), 1u);
    EXPECT_EQ(disk_header().entry_count, 0u);
  }
  EXPECT_TRUE(open_clean());
}

// More entries than the header's stage holds: the rebuild keeps the stage,
// leaves the overflow in the hot buffer and hot tail, and the next write
// grows the block.
TEST_F(EngineRecoveryTest, ARebuildThatOverflowsItsStageGrowsAtTheNextWrite) {
  make_database(0);
  {
    auto w = AppendWriter::open(db());
    ASSERT_TRUE(w.ok());
    w->set_writer_offset(disk_header().hot_tail_offset);
    for (uint64_t i = 0; i < 2500; ++i) {
      ASSERT_TRUE(w->append_entry(EntryType::FileRecord, key_of(i), value_of(i)).ok());
    }
    ASSERT_TRUE(w->sync_writer().ok());
  }
  forget_commit_mark();  // a file whose rebuild takes every entry
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(disk_header().kv_block_stage, 0);
  EXPECT_GT(e->TEST_unsaved_hot_entries() + disk_hot_tail()->entries.size(), 0u);
  expect_range(*e, 0, 2500);
  store_range(*e, 2500, 2501);
  EXPECT_EQ(disk_header().kv_block_stage, 1);
  expect_range(*e, 0, 2501);
  e.reset();
  e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 2501);
}

TEST_F(EngineRecoveryTest, ATruncatedLastEntryIsSkippedOnceAndTheRestKept) {
  make_database(50);
  const uint64_t end = disk_header().hot_tail_offset;
  Bytes torn = raw_entry(EntryType::FileRecord, key_of(50), value_of(50), unix_millis_now());
  torn.resize(torn.size() - 7);
  write_at_and_cut(end, torn);

  log::TEST_Capture logs;
  auto e = open();
  ASSERT_TRUE(e);
  auto skipped = logs.matching("Skipping corrupt entry during KV rebuild: ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].message.find("entry extends past scan end"), std::string::npos)
      << skipped[0].message;
  expect_range(*e, 0, 50);
  EXPECT_FALSE(e->get_entry(key_of(50))->has_value());
  // The torn bytes are no entry: the next one is written over them.
  EXPECT_EQ(*e->store_entry(EntryType::FileRecord, key_of(51), value_of(51)), end);
}

TEST_F(EngineRecoveryTest, TheNewerTimestampWinsOverTheLargerOffset) {
  make_database(3);
  const uint64_t end = disk_header().hot_tail_offset;
  const int64_t now = unix_millis_now() + 100000;  // later than anything written so far
  const Bytes k = key_of(77);
  Bytes tail = raw_entry(EntryType::FileRecord, k, to_bytes("newer"), now + 10);
  append(tail, raw_entry(EntryType::FileRecord, k, to_bytes("older, further on"), now));
  write_at_and_cut(end, tail);
  forget_commit_mark();  // a file whose rebuild takes every entry

  auto e = open();
  ASSERT_TRUE(e);
  auto got = e->get_entry_verified(k);
  ASSERT_TRUE(got.ok() && got->has_value()) << error_of(got);
  EXPECT_EQ((*got)->value, to_bytes("newer"));
  EXPECT_EQ(e->TEST_writer_offset(), end + tail.size());
}

TEST_F(EngineRecoveryTest, DeletionRecordsInTheLogAreAppliedAgain) {
  const Bytes a = *encode_deletion_record({"/docs/a.txt", 1, std::nullopt});
  const Hash32 ka = *file_key("/docs/a.txt", 1);
  const Hash32 kb = *file_key("/docs/b.txt", 1);
  const Bytes key_a(ka.begin(), ka.end());
  const Bytes key_b(kb.begin(), kb.end());
  {
    auto e = create();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_a, to_bytes("a")).ok());
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_b, to_bytes("b old")).ok());
    // A deletes as the file tree does; b is deleted, then stored again.
    const Hash32 del_a = *deletion_key("/docs/a.txt", 1, 1);
    ASSERT_TRUE(
        e->store_entry(EntryType::DeletionRecord, Bytes(del_a.begin(), del_a.end()), a).ok());
    ASSERT_TRUE(e->mark_entry_deleted(key_a).ok());
    const Bytes b = *encode_deletion_record({"/docs/b.txt", 1, std::nullopt});
    const Hash32 del_b = *deletion_key("/docs/b.txt", 1, 1);
    ASSERT_TRUE(
        e->store_entry(EntryType::DeletionRecord, Bytes(del_b.begin(), del_b.end()), b).ok());
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_b, to_bytes("b new")).ok());
    ASSERT_TRUE(e->shutdown().ok());
  }
  flip_byte(disk_header().hot_tail_offset);
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->get_entry(key_a)->has_value());
  EXPECT_TRUE(*e->is_entry_deleted(key_a));
  auto b = e->get_entry(key_b);
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->value, to_bytes("b new"));
  // The deletion records themselves stay indexed.
  EXPECT_EQ(e->entries_by_type(kv_type_code(EntryType::DeletionRecord))->size(), 2u);
}

// The fault: a chunk written into a reused void by a process that died
// between its header and its key leaves the new header over the old entry's
// key and value. The rebuild did not check chunk hashes, so it indexed the
// old key again, newer than its deletion, pointing at bytes that are not its
// entry.
TEST_F(EngineRecoveryTest, AChunkHeaderLeftOverADeletedEntryDoesNotBringItBack) {
  const Hash32 ka = *file_key("/docs/a.txt", 1);
  const Bytes key_a(ka.begin(), ka.end());
  const Bytes value_a = value_of(5);
  uint64_t at = 0;
  {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, 5);
    at = *e->store_entry(EntryType::FileRecord, key_a, value_a);
    const Hash32 del = *deletion_key("/docs/a.txt", 1, 1);
    ASSERT_TRUE(e->store_entry(EntryType::DeletionRecord, Bytes(del.begin(), del.end()),
                               *encode_deletion_record({"/docs/a.txt", 1, std::nullopt}))
                    .ok());
    ASSERT_TRUE(e->mark_entry_deleted(key_a).ok());
    store_range(*e, 5, 10);
  }
  // The header of a chunk of the same size, alone.
  const Bytes chunk = raw_entry(EntryType::Chunk, key_of(99), value_a, unix_millis_now() + 1000);
  {
    auto f = PosixFile::open(db(), {.read = true, .write = true});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write_at(at, ByteView(chunk).first(63)).ok());
  }
  flip_byte(disk_header().hot_tail_offset);
  log::TEST_Capture logs;
  auto e = open();
  ASSERT_TRUE(e);
  auto a = e->get_entry_verified_including_deleted(key_a);
  ASSERT_TRUE(a.ok()) << error_of(a);
  EXPECT_FALSE(a->has_value());
  EXPECT_FALSE(e->get_entry(key_of(99))->has_value());
  EXPECT_EQ(logs.matching("Skipping corrupt entry during KV rebuild: ").size(), 1u);
  expect_range(*e, 0, 10);
}

// Pages are checked when first used, not at open: a damaged page shows when
// a lookup, or the counter pass right after the open, reads it. Its keys are
// then reported as damage, never as absent; the header asks the next open to
// rebuild the index, which finds every entry again.
TEST_F(EngineRecoveryTest, ADamagedBucketPageRebuildsTheIndex) {
  make_database(200);
  flip_byte(512 + 100);  // inside the first bucket page
  const uint64_t buckets =
      kv_stage_capacity(disk_header().kv_block_stage, kv_page_size(32)).bucket_count;
  {
    log::TEST_Capture logs;
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_TRUE(logs.matching("Rebuilding KV index").empty());
    size_t damaged = 0;
    for (uint64_t n = 0; n < 200; ++n) {
      auto got = e->get_entry(key_of(n));
      if (bucket_for_hash(key_of(n), buckets) == 0) {
        ++damaged;
        ASSERT_FALSE(got.ok()) << n;
        EXPECT_NE(error_of(got).find("KV bucket page 0 failed its check"), std::string::npos)
            << error_of(got);
      } else {
        ASSERT_TRUE(got.ok()) << error_of(got);
        EXPECT_TRUE(got->has_value()) << n;
      }
    }
    EXPECT_GT(damaged, 0u);
    e->counters()->get(Counter::kChunks);  // waits for the counter pass
    EXPECT_EQ(logs.matching("KV bucket page failed its check when first read").size(), 1u);
    EXPECT_TRUE(disk_header().expansion_in_progress);
  }
  log::TEST_Capture logs;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(logs.matching("KV rebuild complete: 200 entries").size(), 1u);
  expect_range(*e, 0, 200);
}

// Opened and dropped at once, again and again, over a damaged page: each
// drop ends the counter pass wherever it is, the first close leaves the
// rebuild mark (the close counts every page, so it sees the damage), the
// next open rebuilds once, and nothing is lost.
TEST_F(EngineRecoveryTest, OpeningAndClosingAtOnceOverADamagedPageRebuildsOnce) {
  make_database(200);
  flip_byte(512 + 100);  // inside the first bucket page
  log::TEST_Capture logs;
  for (int i = 0; i < 6; ++i) {
    auto e = open();
    ASSERT_TRUE(e);
    if (i == 0) EXPECT_TRUE(logs.matching("KV rebuild complete").empty());
  }
  EXPECT_EQ(logs.matching("KV rebuild complete: 200 entries").size(), 1u);
  EXPECT_FALSE(disk_header().expansion_in_progress);
  auto e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 200);
}

// The counters are measured after the open returns, while stores already
// run: none of those stores is lost from them or counted twice.
TEST_F(EngineRecoveryTest, CountersMeasuredAfterOpenMissNoConcurrentStore) {
  {
    auto e = create();
    ASSERT_TRUE(e);
    for (int i = 0; i < 20; ++i) {
      const std::string path = "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
      ASSERT_TRUE(store_file(*e, RequestContext::system(), path, as_bytes("0123456789"),
                             std::nullopt)
                      .ok());
    }
  }
  std::array<uint64_t, kCounterCount> after{};
  {
    auto e = open();
    ASSERT_TRUE(e);
    std::thread writer([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string path = "/n" + std::to_string(i) + "/g.txt";
        auto r = store_file(*e, RequestContext::system(), path, as_bytes("abcde"), std::nullopt);
        EXPECT_TRUE(r.ok()) << error_of(r);
      }
    });
    writer.join();
    after = e->counters()->snapshot();
  }
  EXPECT_EQ(after[static_cast<size_t>(Counter::kLiveFiles)], 30u);
  EXPECT_EQ(after[static_cast<size_t>(Counter::kLiveDirectories)], 14u);
  EXPECT_EQ(after[static_cast<size_t>(Counter::kLogicalBytes)], 250u);
  auto e = open();
  ASSERT_TRUE(e);
  const auto measured = e->counters()->snapshot();
  for (Counter c : {Counter::kLiveFiles, Counter::kLiveDirectories, Counter::kLogicalBytes,
                    Counter::kChunks, Counter::kChunkBytes}) {
    EXPECT_EQ(after[static_cast<size_t>(c)], measured[static_cast<size_t>(c)]) << counter_name(c);
  }
}

// The fault: zeroing the pages before anything on disk says the index is
// being rebuilt lets a crash leave empty pages under a hot tail that still
// reads back, and the next open trusts them.
TEST_F(EngineRecoveryTest, ARebuildCutShortAfterZeroingPagesOpensDirtyAgain) {
  make_database(200);
  flip_byte(disk_header().hot_tail_offset + 16);  // a dirty startup
  // Pages that all differ from the ones the rebuild lays out (a page that
  // holds its records already is not written again): the rebuild's store
  // writes its pages, then its hot tail fails.
  Bytes file = read_file(db());
  const FileHeader h = disk_header();
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(h.kv_block_offset),
            file.begin() + static_cast<std::ptrdiff_t>(h.kv_block_offset + h.kv_block_length), 0);
  write_file(db(), file);
  kv_plan_->fail_nth_write(2);
  ASSERT_FALSE(StorageEngine::open(db(), faulty()).ok());
  EXPECT_TRUE(disk_header().expansion_in_progress);

  log::TEST_Capture logs;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(logs.matching("KV rebuild complete: 200 entries").size(), 1u);
  expect_range(*e, 0, 200);
  EXPECT_FALSE(disk_header().expansion_in_progress);
}

TEST_F(EngineRecoveryTest, TheRewriteMarkInTheHeaderForcesARebuild) {
  make_database(20);
  rewrite_header([](FileHeader& h) { h.expansion_in_progress = true; });
  log::TEST_Capture logs;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(logs.matching("KV rebuild complete: 20 entries").size(), 1u);
  expect_range(*e, 0, 20);
}

TEST_F(EngineRecoveryTest, CreationStoppedEarlyOpensWithAFreshStageZeroBlock) {
  {
    auto e = create();
    ASSERT_TRUE(e);
  }
  // As when creation stopped after its first header write.
  FileHeader early = disk_header();
  early.kv_block_offset = early.kv_block_length = early.hot_tail_offset = 0;
  early.sequence = 1;
  Bytes file = read_file(db());
  HeaderSlot slot = encode_file_header(early);
  std::copy(slot.begin(), slot.end(), file.begin());
  std::fill(file.begin() + 256, file.begin() + 512, 0);
  file.resize(4096);
  write_file(db(), file);
  {
    auto e = open();
    ASSERT_TRUE(e);
    const FileHeader h = disk_header();
    EXPECT_EQ(h.kv_block_offset, 512u);
    EXPECT_EQ(h.kv_block_length, 65536u);
    EXPECT_EQ(h.kv_block_stage, 0);
    EXPECT_EQ(h.hot_tail_offset, kNewHotTailOffset);
    EXPECT_EQ(*e->store_entry(EntryType::FileRecord, key_of(1), value_of(1)), kNewHotTailOffset);
  }
  auto e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 1, 2);
}

// The fault: laying stage-0 pages down at 512 before scanning destroys a log
// that begins there. The log is scanned first and moved behind the block.
TEST_F(EngineRecoveryTest, ALogAt512WithoutAKvBlockIsKeptWhenTheBlockIsPlaced) {
  {
    auto w = AppendWriter::create(db());  // a header without a KV block
    ASSERT_TRUE(w.ok());
    for (uint64_t i = 0; i < 600; ++i) {
      ASSERT_TRUE(w->append_entry(EntryType::FileRecord, key_of(i), value_of(i, 200)).ok());
    }
    ASSERT_TRUE(w->sync_writer().ok());
  }
  ASSERT_GT(read_file(db()).size(), 66048u);  // the log reaches past the block to come
  {
    auto e = open();
    ASSERT_TRUE(e);
    expect_range(*e, 0, 600, 200);
    const FileHeader h = disk_header();
    EXPECT_EQ(h.kv_block_offset, 512u);
    EXPECT_EQ(h.kv_block_length, 65536u);
    EXPECT_EQ(h.hot_tail_offset, e->TEST_writer_offset());
    store_range(*e, 600, 700, 200);
  }
  auto e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 700, 200);
}

TEST_F(EngineRecoveryTest, ABlockWithoutAHotTailOffsetIsUsedInPlace) {
  make_database(30);
  rewrite_header([](FileHeader& h) { h.hot_tail_offset = 0; });
  {
    auto e = open();
    ASSERT_TRUE(e);
    expect_range(*e, 0, 30);
    EXPECT_EQ(disk_header().kv_block_length, 65536u);
    store_range(*e, 30, 40);
  }
  auto e = open_clean();
  ASSERT_TRUE(e);
  expect_range(*e, 0, 40);
}

TEST_F(EngineRecoveryTest, ProgressRecordsOfARebuild) {
  make_database(10);
  flip_byte(disk_header().hot_tail_offset);
  std::vector<OpenProgress> seen;
  EngineOptions o = faulty();
  o.progress = [&](const OpenProgress& p) { seen.push_back(p); };
  auto e = StorageEngine::open(db(), o);
  ASSERT_TRUE(e.ok()) << error_of(e);
  std::vector<std::string> phases;
  for (const OpenProgress& p : seen) phases.push_back(p.phase);
  EXPECT_EQ(phases,
            (std::vector<std::string>{"opening_file", "rebuild_kv_scan", "rebuild_kv_resolve",
                                      "rebuild_kv_insert", "rebuild_kv_flush",
                                      "rebuild_kv_complete", "recovering_voids", "engine_ready"}));
  EXPECT_EQ(seen[2], (OpenProgress{"rebuild_kv_resolve",
                                   "Resolving latest WAL records for the rebuilt KV index", 0.82,
                                   10, 1, std::nullopt, 10}));
  EXPECT_EQ(seen.back(), (OpenProgress{"engine_ready", "Storage engine is open", 1.0, 1, 1, 0, 1}));
}

}  // namespace
}  // namespace fenndb::engine
