// Batches, the head, the head lock and transactions, and the durability
// latch when the end of a transaction fails.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <map>
#include <thread>

#include "engine/log_entry.h"
#include "engine_fixture.h"

namespace fenndb::engine {
namespace {

// Makes n file records with the keys key_of(first) to key_of(first + n - 1). Each value is the
// same five bytes, which the entry-size arithmetic of a later test counts on.
std::vector<BatchEntry> records(uint64_t first, uint64_t n) {
  std::vector<BatchEntry> batch;
  for (uint64_t i = first; i < first + n; ++i) {
    batch.push_back(BatchEntry::of(EntryType::FileRecord, key_of(i), to_bytes("value")));
  }
  return batch;
}

// What to_string() puts before the reason once the engine has latched. Tests append the text of
// the first failure and compare the whole message.
const std::string kReadOnly =
    "Durability failure: database is read-only after serious durability failure: ";

class TransactionsTest : public EngineTest {};

TEST_F(TransactionsTest, ABatchIsAppendedInOrderAndIndexedWithItsTypeCodes) {
  auto engine = create();
  ASSERT_TRUE(engine);
  std::vector<BatchEntry> batch;
  batch.push_back(BatchEntry::of(EntryType::Chunk, key_of(1), to_bytes("c")));
  batch.push_back(BatchEntry::of(EntryType::Symlink, key_of(2), to_bytes("l")));
  // Built without of(), so type code 6 is given by hand. The two entries above get theirs from
  // of(): 0 for the chunk and 9 for the symlink, as the lookups below show.
  batch.push_back(BatchEntry{key_of(3), to_bytes("n"), EntryType::DirectoryIndex, 6});
  auto offsets = engine->flush_batch(std::move(batch));
  ASSERT_TRUE(offsets.ok()) << error_of(offsets);
  ASSERT_EQ(offsets->size(), 3u);
  EXPECT_EQ((*offsets)[0], kNewHotTailOffset);
  EXPECT_LT((*offsets)[0], (*offsets)[1]);
  EXPECT_LT((*offsets)[1], (*offsets)[2]);
  EXPECT_EQ(*engine->entries_by_type(0), (std::vector<KeyValue>{{key_of(1), to_bytes("c")}}));
  EXPECT_EQ(*engine->entries_by_type(9), (std::vector<KeyValue>{{key_of(2), to_bytes("l")}}));
  EXPECT_EQ(*engine->entries_by_type(6), (std::vector<KeyValue>{{key_of(3), to_bytes("n")}}));
  EXPECT_EQ(engine->counters()->get(Counter::kHotBufferEntries), 3u);
}

TEST_F(TransactionsTest, ABatchWhoseThirdEntryFailsLeavesTwoEntriesInTheLogAndNoneIndexed) {
  auto engine = create();
  ASSERT_TRUE(engine);
  // The first two entries use writes 1 to 6, so the seventh is the header of the third one.
  writer_plan_->fail_nth_write(7);  // an append is three writes: header, key, value
  auto offsets = engine->flush_batch(records(0, 5));
  ASSERT_FALSE(offsets.ok());
  EXPECT_EQ(offsets.error().kind(), EngineError::Kind::IoError);
  // All five keys are checked, also the two whose bytes reached the log in full: indexing waits
  // until the whole batch is appended, so a failed batch is not half visible.
  for (uint64_t i = 0; i < 5; ++i) EXPECT_FALSE(*engine->has_entry(key_of(i))) << i;

  // Length of one entry: 63 bytes besides key and value, 32 of key and 5 of value, so 100. The two
  // complete entries end 200 bytes after the first offset, and the writer must stand there, not
  // inside the failed third.
  const uint64_t entry = 63 + 32 + 5;
  EXPECT_EQ(engine->TEST_writer_offset(), kNewHotTailOffset + 2 * entry);
  auto file = PosixFile::open(db(), {.read = true});
  ASSERT_TRUE(file.ok());
  for (uint64_t i = 0; i < 2; ++i) {
    auto h = read_entry_header(**file, kNewHotTailOffset + i * entry);
    ASSERT_TRUE(h.ok()) << i;
    EXPECT_EQ(h->total_length, entry);
  }

  // Shut down, the file opens clean: the header names a hot tail after them.
  engine.reset();
  engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->TEST_writer_offset(), kNewHotTailOffset + 2 * entry);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_FALSE(*engine->has_entry(key_of(i))) << i;
}

TEST_F(TransactionsTest, EmptyBatchesWriteNothingButStillSetTheHead) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const int writes = writer_plan_->writes;
  EXPECT_EQ(*engine->flush_batch({}), std::vector<uint64_t>{});
  EXPECT_EQ(writer_plan_->writes, writes);

  const Bytes head = key_of(42);
  EXPECT_EQ(*engine->flush_batch_and_update_head({}, head), std::vector<uint64_t>{});
  EXPECT_EQ(disk_header().head_hash, head);
}

TEST_F(TransactionsTest, UpdateHeadOutsideATransactionWritesTheHeaderAtOnce) {
  auto engine = create();
  ASSERT_TRUE(engine);
  auto offsets = engine->flush_batch_and_update_head(records(0, 2), key_of(7));
  ASSERT_TRUE(offsets.ok());
  FileHeader h = disk_header();
  EXPECT_EQ(h.head_hash, key_of(7));
  // The header must name the place where the log now ends; a lower offset would point into the two
  // records just appended.
  EXPECT_EQ(h.hot_tail_offset, engine->TEST_writer_offset());
  EXPECT_EQ(engine->TEST_persisted_hot_tail_offset(), h.hot_tail_offset);

  ASSERT_TRUE(engine->update_head(key_of(8)).ok());
  EXPECT_EQ(disk_header().head_hash, key_of(8));
  EXPECT_EQ(*engine->head_hash(), key_of(8));
}

TEST_F(TransactionsTest, UpdateHeadInsideATransactionWaitsForTheOutermostCommit) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const FileHeader before = disk_header();
  {
    auto outer = engine->begin_transaction();
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(engine->flush_batch(records(0, 3)).ok());
    {
      auto inner = engine->begin_transaction();
      ASSERT_TRUE(inner.ok());
      EXPECT_EQ(engine->TEST_transaction_depth(), 2u);
      ASSERT_TRUE(engine->update_head(key_of(7)).ok());
      EXPECT_EQ(*engine->head_hash(), key_of(7));  // staged in memory
      // Counted just before the inner commit, so that a sync made by the calls above is not taken
      // for one of its own.
      const int syncs = writer_plan_->syncs;
      ASSERT_TRUE(inner->commit().ok());
      EXPECT_EQ(writer_plan_->syncs, syncs);
      EXPECT_EQ(disk_header(), before);
    }
    EXPECT_EQ(disk_header(), before);
    ASSERT_TRUE(outer->commit().ok());
  }
  // The outer commit has written the staged head, the tail offset and the entry count. The hot
  // tail on disk lists the three records of the batch, which were stored before the inner
  // transaction began.
  const FileHeader after = disk_header();
  EXPECT_EQ(after.head_hash, key_of(7));
  EXPECT_EQ(after.hot_tail_offset, engine->TEST_writer_offset());
  EXPECT_EQ(after.entry_count, 3u);
  auto tail = disk_hot_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->entries.size(), 3u);
  EXPECT_EQ(engine->TEST_transaction_depth(), 0u);
}

TEST_F(TransactionsTest, ReleasingWithoutCommitUndoesItsWorkAndFreesTheHeadLock) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const FileHeader before = disk_header();
  // The sum covers both file handles, so a sync through either one during the abandoned
  // transaction is caught. Leaving the scope without commit() is what abandons it.
  const int syncs = writer_plan_->syncs + kv_plan_->syncs;
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
    ASSERT_TRUE(engine->update_head(key_of(5)).ok());
  }
  EXPECT_EQ(writer_plan_->syncs + kv_plan_->syncs, syncs);
  EXPECT_EQ(disk_header(), before);
  EXPECT_EQ(engine->TEST_transaction_depth(), 0u);
  EXPECT_FALSE(*engine->has_entry(key_of(1)));
  EXPECT_EQ(*engine->head_hash(), Bytes(32, 0));

  // Another thread gets the lock; its commit makes nothing of the first one
  // durable.
  bool committed = false;
  // It has to be another thread: the head lock is reentrant, so this thread would get it again
  // even if the abandoned transaction had kept it. The join comes before committed is read, so the
  // plain bool needs no lock.
  std::thread other([&] {
    auto tx = engine->begin_transaction();
    committed = tx.ok() && tx->commit().ok();
  });
  other.join();
  EXPECT_TRUE(committed);
  EXPECT_EQ(disk_header().head_hash, Bytes(32, 0));
  engine.reset();
  engine = open();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(*engine->has_entry(key_of(1)));
}

// An inner transaction given up undoes only its own work; the outer one
// commits the rest.
TEST_F(TransactionsTest, AnAbandonedInnerTransactionUndoesOnlyItsOwnWork) {
  auto engine = create();
  ASSERT_TRUE(engine);
  // Key 2 has a value from before both transactions, so undoing the inner one has to bring "old"
  // back. Key 3 is new in the inner one and has to vanish.
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(2), to_bytes("old")).ok());
  {
    auto outer = engine->begin_transaction();
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("outer")).ok());
    ASSERT_TRUE(engine->update_head(key_of(7)).ok());
    {
      auto inner = engine->begin_transaction();
      ASSERT_TRUE(inner.ok());
      ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(2), to_bytes("inner")).ok());
      ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(3), to_bytes("inner")).ok());
      // Giving up the inner transaction returns the head to key 7, staged by the outer one, not to
      // the head from before both.
      ASSERT_TRUE(engine->update_head(key_of(8)).ok());
    }
    ASSERT_TRUE(outer->commit().ok());
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "now" : "after reopening");
    EXPECT_EQ((*engine->get_entry(key_of(1)))->value, to_bytes("outer"));
    EXPECT_EQ((*engine->get_entry(key_of(2)))->value, to_bytes("old"));
    EXPECT_FALSE(*engine->has_entry(key_of(3)));
    EXPECT_EQ(*engine->head_hash(), key_of(7));
    engine.reset();
    engine = open();
    ASSERT_TRUE(engine);
  }
}

TEST_F(TransactionsTest, TheHeadLockIsReentrantOnItsThread) {
  auto engine = create();
  ASSERT_TRUE(engine);
  auto outer = engine->lock_head();
  ASSERT_TRUE(outer.ok());
  // Only the outermost guard owns the lock; a nested one succeeds but reports that it does not
  // hold it. Locals are destroyed in reverse order, so the owner goes last, after the transaction
  // and the inner guard.
  EXPECT_TRUE(outer->holding());
  auto inner = engine->lock_head();
  ASSERT_TRUE(inner.ok());
  EXPECT_FALSE(inner->holding());
  auto tx = engine->begin_transaction();  // inside the held lock
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(tx->commit().ok());
}

TEST_F(TransactionsTest, APoisonedKeyIndexMutexFailsTheCommitNotTheBegin) {
  auto engine = create();
  ASSERT_TRUE(engine);
  // Poisoned before the transaction starts, to show that begin does not fail on this mutex. The
  // commit does, and reports it as an IO error with its own text, not as a durability failure.
  engine->TEST_key_index_mutex().TEST_poison();
  auto tx = engine->begin_transaction();
  ASSERT_TRUE(tx.ok());
  auto done = tx->commit();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().to_string(),
            "IO error: Failed to end transaction: poisoned lock: another task failed inside");
}

// The commit reports the failure of its durable work; the engine is then
// read-only for writes and still answers reads.
TEST_F(TransactionsTest, CommitReportsAFailedSyncHotTailOrHeaderAndLatches) {
  struct Case {
    const char* context;
    bool kv_file;  // else the writer's
    // Which call fails, counted from 1; 0 arms none. The KV case fails the first write and leaves
    // syncs alone, the other two fail the writer's first or second sync.
    int nth_sync;
    int nth_write = 0;
  };
  // The commit writes its hot tail unsynced; the writer's one sync then
  // carries it with the log, and the header slot follows with its own.
  const Case cases[] = {
      {"Transaction WAL sync failed", false, 1},
      {"Failed to flush hot buffer after transaction", true, 0, 1},
      {"Failed to update header after transaction hot-tail flush", false, 2},
  };
  // Each case needs its own database, spill folder and fault plans: a spill left by the case
  // before would spoil the count of one folder below.
  for (const Case& c : cases) {
    std::filesystem::remove(db());
    std::filesystem::remove_all(dir_.path() / "spill");
    writer_plan_ = std::make_shared<test::FaultPlan>();
    kv_plan_ = std::make_shared<test::FaultPlan>();
    auto engine = create();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());

    std::string reason;
    {
      auto tx = engine->begin_transaction();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(2), to_bytes("w")).ok());
      (c.kv_file ? kv_plan_ : writer_plan_)->fail_nth_sync(c.nth_sync);
      (c.kv_file ? kv_plan_ : writer_plan_)->fail_nth_write(c.nth_write);
      // The faults are armed after the store, so the commit's own writes and syncs meet them.
      // text() gives the reason without the error's kind, the form that the latch keeps and later
      // errors append.
      auto done = tx->commit();
      ASSERT_FALSE(done.ok()) << c.context;
      EXPECT_EQ(done.error().kind(), EngineError::Kind::DurabilityFailure) << c.context;
      reason = done.error().text();
    }
    EXPECT_TRUE(reason.starts_with(std::string(c.context) + ": IO error: ")) << reason;
    EXPECT_EQ(engine->check_not_latched(), reason);

    auto store = engine->store_entry(EntryType::FileRecord, key_of(3), to_bytes("x"));
    ASSERT_FALSE(store.ok()) << c.context;
    EXPECT_EQ(store.error().to_string(), kReadOnly + reason);
    EXPECT_FALSE(engine->store_entry_typed(EntryType::Snapshot, key_of(3), {}, 4).ok());
    EXPECT_FALSE(engine->mark_entry_deleted(key_of(1)).ok());
    // Even an empty batch is refused, though on a working engine it writes nothing: the latch
    // applies whatever the batch holds.
    EXPECT_FALSE(engine->flush_batch({}).ok());
    EXPECT_FALSE(engine->update_head(key_of(9)).ok());
    EXPECT_FALSE(engine->flush_batch_and_update_head(records(5, 1), key_of(9)).ok());
    auto read = engine->get_entry(key_of(1));
    ASSERT_TRUE(read.ok() && read->has_value()) << c.context;
    // The failed commit does not roll back: key 2 was stored in that transaction and stays
    // readable, although the caller was told it is not durable.
    EXPECT_TRUE(*engine->has_entry(key_of(2)));

    // One emergency spill, for the first failure only.
    auto folders = spill_folders();
    ASSERT_EQ(folders.size(), 1u) << c.context;
    nlohmann::json manifest = nlohmann::json::parse(read_file(folders[0] / "manifest.json"));
    EXPECT_EQ(manifest["context"], c.context);
    EXPECT_EQ(manifest["failure"], reason);
    EXPECT_EQ(manifest["db_path"], db().string());
    EXPECT_EQ(manifest["hot_tail_writes"], 2);
    engine.reset();  // its shutdown fails again, latched
    EXPECT_EQ(spill_folders().size(), 1u) << c.context;
  }
}

TEST_F(TransactionsTest, CommitAfterTheEngineLatchedMeanwhileIsNotReportedDurable) {
  auto engine = create();
  ASSERT_TRUE(engine);
  auto tx = engine->begin_transaction();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  // Just one sync is set to fail, and the timer tick uses it up. The commit can then fail only
  // because of the latch, and it returns the tick's reason behind the read-only prefix.
  writer_plan_->fail_nth_sync(1);
  engine->run_timer_tick();  // its log sync fails: latched
  ASSERT_TRUE(engine->check_not_latched().has_value());
  auto done = tx->commit();  // its own sync now works
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().to_string(), kReadOnly + *engine->check_not_latched());
}

TEST_F(TransactionsTest, AFailedHeaderWriteOfUpdateHeadLatches) {
  auto engine = create();
  ASSERT_TRUE(engine);
  writer_plan_->fail_nth_sync(1);
  auto r = engine->update_head(key_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::DurabilityFailure);
  EXPECT_EQ(*engine->head_hash(), Bytes(32, 0));  // the header in memory is unchanged
  EXPECT_TRUE(engine->check_not_latched().has_value());
}

}  // namespace
}  // namespace fenndb::engine

namespace fenndb::engine {
namespace {

// Many stores and re-stores in one transaction (past a page flush): each is
// seen by a read right after it returns, the listing holds the newest value
// of every key, and an abandoned transaction's records are gone from reads
// at once; a committed one reads back the same after a reopen.
TEST_F(TransactionsTest, EveryStoreInALongTransactionIsReadableAtOnce) {
  auto engine = create();
  ASSERT_TRUE(engine);
  // Index and round are both in the value, so a read that returns the older store is told apart:
  // key 5 holds "v5-0" in round 0 and "v5-1" in round 1.
  auto value = [](uint64_t i, int round) { return to_bytes(fmt::format("v{}-{}", i, round)); };
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    for (int round = 0; round < 2; ++round) {
      for (uint64_t i = 0; i < 700; ++i) {
        ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(i), value(i, round)).ok());
        auto got = engine->get_entry(key_of(i));
        ASSERT_TRUE(got.ok() && got->has_value()) << i;
        ASSERT_EQ((*got)->value, value(i, round));
        if (i > 0) ASSERT_TRUE(*engine->has_entry(key_of(i / 2)));
      }
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    for (uint64_t i = 700; i < 800; ++i) {
      ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(i), value(i, 0)).ok());
    }
    // Seen inside the transaction first, so its absence afterwards comes from the undo and not
    // from a store that did not work.
    ASSERT_TRUE(*engine->has_entry(key_of(799)));
  }  // abandoned
  EXPECT_FALSE(*engine->has_entry(key_of(700)));
  EXPECT_FALSE(*engine->has_entry(key_of(799)));
  // Run on the live engine and again after the reopen. A map merges equal keys, so both sizes are
  // checked: a listing with an old and a new copy of one key would still give 700 in the map but
  // 701 in the vector.
  auto check_all = [&](StorageEngine& e) {
    auto all = e.entries_by_type(kv_type_code(EntryType::FileRecord));
    ASSERT_TRUE(all.ok());
    std::map<Bytes, Bytes> listed(all->begin(), all->end());
    ASSERT_EQ(listed.size(), 700u);
    ASSERT_EQ(all->size(), 700u);
    for (uint64_t i = 0; i < 700; ++i) EXPECT_EQ(listed[key_of(i)], value(i, 1)) << i;
  };
  check_all(*engine);
  ASSERT_TRUE(engine->shutdown().ok());
  engine.reset();
  auto again = open();
  ASSERT_TRUE(again);
  check_all(*again);
}

}  // namespace
}  // namespace fenndb::engine
