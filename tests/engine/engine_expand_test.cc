// The online growth of the KV block: triggered by the writing operation
// whose flush found a page full, while the database stays open and readable.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "engine/kv_expand.h"
#include "engine/kv_pages.h"
#include "engine/kv_stages.h"
#include "engine/metrics.h"
#include "engine/void_map.h"
#include "recovery_fixture.h"
#include "test_util/scoped_env.h"

namespace fenndb::engine {
namespace {

class EngineExpandTest : public RecoveryTest {
 protected:
  // Stores from `next` until the block reaches `stage`; returns the index of
  // the store that grew it (none past `limit`).
  static std::optional<uint64_t> store_until_stage(StorageEngine& e, uint64_t& next, unsigned stage,
                                                   uint64_t limit,
                                                   const std::function<KvStage()>& current,
                                                   uint64_t spread = 40) {
    while (next < limit) {
      const uint64_t i = next++;
      auto r = e.store_entry(EntryType::FileRecord, key_of(i), value_of(i, spread));
      EXPECT_TRUE(r.ok()) << i << " " << error_of(r);
      if (!r.ok()) return std::nullopt;
      if (current() >= stage) return i;
    }
    return std::nullopt;
  }
  // Batches of 250 entries from `n` until the block on disk reaches `stage`.
  void grow_by_batches(StorageEngine& e, uint64_t& n, unsigned stage) {
    while (disk_header().kv_block_stage < stage && n < 40000) {
      std::vector<BatchEntry> batch;
      for (int j = 0; j < 250; ++j, ++n) {
        batch.push_back(BatchEntry::of(EntryType::FileRecord, key_of(n), value_of(n)));
      }
      ASSERT_TRUE(e.flush_batch(std::move(batch)).ok());
    }
  }
  // Entries [0, 600) of which every second one was stored again, opened so
  // that the dirty startup finds the old versions as free space; `next` is
  // then 600.
  std::shared_ptr<StorageEngine> open_with_voids(uint64_t& next) {
    {
      auto e = create();
      if (!e) return nullptr;
      store_range(*e, 0, 600);
      // New versions leave the old ones as gaps in the log.
      for (uint64_t i = 0; i < 600; i += 2) {
        EXPECT_TRUE(e->store_entry(EntryType::FileRecord, key_of(i), value_of(i)).ok());
      }
    }
    next = 600;
    flip_byte(disk_header().hot_tail_offset);  // the dirty startup finds the gaps
    return open();
  }
  std::function<KvStage()> disk_stage() {
    return [this] { return disk_header().kv_block_stage; };
  }
};

TEST_F(EngineExpandTest, FillingStageZeroGrowsTheBlockWhileTheDatabaseStaysOpen) {
  struct Case {
    const char* name;
    uint64_t spread;
  };
  for (const Case& c : {Case{"a log shorter than the new block", 40},
                        Case{"a log longer than the new block", 1200}}) {
    std::filesystem::remove(db());
    uint64_t next = 0;
    {
      auto e = create();
      ASSERT_TRUE(e);
      auto grew = store_until_stage(*e, next, 1, 5000, disk_stage(), c.spread);
      ASSERT_TRUE(grew) << c.name;
      const FileHeader h = disk_header();
      EXPECT_EQ(h.kv_block_length, 524288u) << c.name;
      EXPECT_EQ(h.resize_target, 0) << c.name;
      EXPECT_FALSE(h.expansion_in_progress) << c.name;
      EXPECT_FALSE(e->requested_expansion()) << c.name;
      EXPECT_FALSE(e->check_not_latched()) << c.name;
      expect_range(*e, 0, next, c.spread);
      // The log goes on after the moved entries.
      const uint64_t at = e->TEST_writer_offset();
      EXPECT_EQ(*e->store_entry(EntryType::FileRecord, key_of(next), value_of(next, c.spread)), at);
      ++next;
      store_range(*e, next, next + 300, c.spread);
      next += 300;
      expect_range(*e, 0, next, c.spread);
    }
    auto e = open_clean();
    ASSERT_TRUE(e) << c.name;
    expect_range(*e, 0, next, c.spread);
  }
}

TEST_F(EngineExpandTest, BatchesGrowTheBlockAgainAndAgain) {
  auto e = create();
  ASSERT_TRUE(e);
  uint64_t n = 0;
  grow_by_batches(*e, n, 2);
  ASSERT_EQ(disk_header().kv_block_stage, 2);
  EXPECT_EQ(disk_header().kv_block_length, 4194304u);
  expect_range(*e, 0, n);
}

// The new block is written whole in one pass: every page decodes, the pages
// hold each key once and only the keys stored, and the bytes after the last
// page are zero. A growth inside a transaction leaves the mark for its
// commit, which clears it.
TEST_F(EngineExpandTest, TheGrownBlockHoldsEveryKeyOnceAndTheCommitClearsTheMark) {
  auto e = create();
  ASSERT_TRUE(e);
  uint64_t n = 0;
  {
    auto tx = e->begin_transaction();
    ASSERT_TRUE(tx.ok());
    grow_by_batches(*e, n, 2);
    ASSERT_EQ(disk_header().kv_block_stage, 2);
    EXPECT_TRUE(disk_header().expansion_in_progress);
    ASSERT_TRUE(tx->commit().ok());
  }
  const FileHeader h = disk_header();
  EXPECT_FALSE(h.expansion_in_progress);
  EXPECT_EQ(h.resize_target, 0);
  ASSERT_TRUE(e->shutdown().ok());
  e.reset();

  auto f = PosixFile::open(db(), {.read = true});
  ASSERT_TRUE(f.ok());
  Bytes block(static_cast<size_t>(h.kv_block_length));
  ASSERT_TRUE((*f)->read_exact_at(h.kv_block_offset, block).ok());
  const size_t page = kv_page_size(32);
  const uint64_t buckets = kv_stage_capacity(2, page).bucket_count;
  std::set<Bytes> keys;
  size_t slots = 0;
  for (uint64_t b = 0; b < buckets; ++b) {
    auto entries = decode_page(ByteView(block).subspan(b * page, page), 32);
    ASSERT_TRUE(entries.ok()) << "page " << b;
    for (const KvEntry& entry : *entries) {
      EXPECT_EQ(bucket_for_hash(entry.key, buckets), b);
      keys.insert(entry.key);
      ++slots;
    }
  }
  std::set<Bytes> expected;
  for (uint64_t i = 0; i < n; ++i) expected.insert(key_of(i));
  // The records a full page refused are in the hot tail, not in the pages.
  EXPECT_EQ(slots, keys.size());
  for (const Bytes& k : keys) EXPECT_TRUE(expected.contains(k));
  EXPECT_GT(keys.size(), n * 9 / 10);
  for (size_t i = buckets * page; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;

  auto again = open_clean();
  ASSERT_TRUE(again);
  expect_range(*again, 0, n);
}

// The fault: a header written in the middle of a transaction carried the
// head staged by it, making the transaction's head durable before its
// commit.
TEST_F(EngineExpandTest, AGrowthInsideATransactionKeepsItsHeadOutOfTheFile) {
  auto e = create();
  ASSERT_TRUE(e);
  const Bytes durable = disk_header().head_hash;
  const Bytes staged(32, 0xAB);
  uint64_t next = 0;
  {
    auto tx = e->begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(e->update_head(staged).ok());
    ASSERT_TRUE(store_until_stage(*e, next, 1, 5000, disk_stage()));
    EXPECT_EQ(disk_header().head_hash, durable);
    EXPECT_EQ(*e->head_hash(), staged);
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(disk_header().head_hash, staged);
  expect_range(*e, 0, next);
}

// Every write and sync of the growth can fail. The writing operation still
// succeeds, the engine latches once the file changed, reads still find
// every entry, and the next open recovers them all.
TEST_F(EngineExpandTest, AFailureAtAnyStepOfTheGrowthLosesNothing) {
  constexpr uint64_t kBase = 500;
  constexpr uint64_t kSpread = 600;
  // Stored and committed before the store that grows the block.
  auto commit_range = [](StorageEngine& e, uint64_t from, uint64_t to) {
    auto tx = e.begin_transaction();
    ASSERT_TRUE(tx.ok());
    store_range(e, from, to, kSpread);
    ASSERT_TRUE(tx->commit().ok());
  };
  const std::filesystem::path tmpl = dir_.path() / "template.fenndb";
  {
    auto e = create();
    ASSERT_TRUE(e);
    store_range(*e, 0, kBase, kSpread);
  }
  std::filesystem::copy_file(db(), tmpl);
  auto restore = [&] {
    std::filesystem::copy_file(tmpl, db(), std::filesystem::copy_options::overwrite_existing);
  };
  // The same steps every run: open, store up to the growth, then the store
  // that grows the block, counting what each handle sees in it.
  uint64_t trigger = 0;
  int counts[4] = {};
  {
    restore();
    auto e = open();
    ASSERT_TRUE(e);
    uint64_t next = kBase;
    auto grew = store_until_stage(*e, next, 1, 5000, disk_stage(), kSpread);
    ASSERT_TRUE(grew);
    trigger = *grew;
  }
  {
    restore();
    auto e = open();
    ASSERT_TRUE(e);
    commit_range(*e, kBase, trigger);
    const int before[4] = {writer_plan_->writes, writer_plan_->syncs, kv_plan_->writes,
                           kv_plan_->syncs};
    ASSERT_TRUE(
        e->store_entry(EntryType::FileRecord, key_of(trigger), value_of(trigger, kSpread)).ok());
    ASSERT_EQ(disk_header().kv_block_stage, 1);
    const int after[4] = {writer_plan_->writes, writer_plan_->syncs, kv_plan_->writes,
                          kv_plan_->syncs};
    for (int i = 0; i < 4; ++i) counts[i] = after[i] - before[i];
  }
  const char* names[4] = {"writer write", "writer sync", "key index write", "key index sync"};
  test::FaultPlan* plans[4] = {writer_plan_.get(), writer_plan_.get(), kv_plan_.get(),
                               kv_plan_.get()};
  int runs = 0;
  for (int s = 0; s < 4; ++s) {
    // Every one of the first steps and the last ones; a sample in between.
    const int n = counts[s];
    const int stride = std::max(1, n / 10);
    for (int k = 1; k <= n; k += (k < 10 || k > n - 3) ? 1 : stride) {
      SCOPED_TRACE(::testing::Message() << names[s] << " " << k << " of " << n);
      ++runs;
      restore();
      bool stored = false;
      bool durable = false;
      {
        auto e = open();
        ASSERT_TRUE(e);
        commit_range(*e, kBase, trigger);
        if (s % 2 == 1)
          plans[s]->fail_nth_sync(k);
        else
          plans[s]->fail_nth_write(k);
        stored =
            e->store_entry(EntryType::FileRecord, key_of(trigger), value_of(trigger, kSpread)).ok();
        plans[s]->fail_nth_sync(0);
        plans[s]->fail_nth_write(0);
        expect_range(*e, 0, trigger, kSpread);
        if (stored) expect_range(*e, trigger, trigger + 1, kSpread);
        // A latched engine commits nothing more: the store that grew the
        // block was never made durable.
        durable = stored && !e->check_not_latched();
      }
      auto e = open();
      ASSERT_TRUE(e);
      expect_range(*e, 0, trigger, kSpread);
      if (durable) expect_range(*e, trigger, trigger + 1, kSpread);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(runs, 30);
}

TEST_F(EngineExpandTest, VoidsMoveWithTheGrowthZoneAndStayReusable) {
  uint64_t next = 0;
  auto e = open_with_voids(next);
  ASSERT_TRUE(e);
  const uint64_t voids_before = e->counters()->get(Counter::kVoidCount);
  ASSERT_GT(voids_before, 0u);
  ASSERT_TRUE(store_until_stage(*e, next, 1, 5000, disk_stage()));
  EXPECT_LE(e->counters()->get(Counter::kVoidCount), voids_before);
  // Chunks go into the moved voids without touching a live entry.
  std::vector<Bytes> chunk_keys;
  for (uint64_t i = 0; i < 200; ++i) {
    Bytes k = key_of(1'000'000 + i);
    ASSERT_TRUE(e->store_entry(EntryType::Chunk, k, value_of(i)).ok());
    chunk_keys.push_back(std::move(k));
  }
  expect_range(*e, 0, next);
  for (uint64_t i = 0; i < chunk_keys.size(); ++i) {
    auto c = e->read_chunk_verified(chunk_keys[i]);
    ASSERT_TRUE(c.ok() && c->has_value()) << i << error_of(c);
    EXPECT_EQ(**c, value_of(i));
  }
}

// A growth asked for inside a transaction is spread over the commits that
// follow: one copies the growth zone, the next switches the layout. Between
// them chunks are stored (free space in the zone must not be reused, or the
// copy would miss them), a crash right after the copy opens clean on the old
// layout, and afterwards everything reads back, also after a reopen.
TEST_F(EngineExpandTest, AGrowthAskedForInATransactionIsCarriedByTheNextTwoCommits) {
  fenndb::test::ScopedEnv env;
  env.set("FENNDB_KV_GROWTH_SPREAD_FROM", "0");
  auto growth_steps = [] {
    return metrics::histogram(metrics::kKvGrowthDurationSeconds).snapshot().count;
  };
  uint64_t next = 0;
  auto e = open_with_voids(next);
  ASSERT_TRUE(e);
  ASSERT_GT(e->counters()->get(Counter::kVoidCount), 0u);
  const std::filesystem::path after_copy = dir_.path() / "after-copy.fenndb";
  std::vector<uint64_t> chunks;  // chunk n holds value_of(n)
  auto chunk_key = [](uint64_t n) { return key_of(1'000'000 + n); };
  int switched_at = -1;
  std::vector<uint64_t> steps_at;  // growth steps counted by each commit
  std::vector<uint64_t> next_after;
  for (int tx_n = 0; tx_n < 200 && switched_at < 0; ++tx_n) {
    const uint64_t before = growth_steps();
    auto tx = e->begin_transaction();
    ASSERT_TRUE(tx.ok());
    store_range(*e, next, next + 40);
    next += 40;
    for (int j = 0; j < 5; ++j) {
      const uint64_t n = chunks.size();
      ASSERT_TRUE(e->store_entry(EntryType::Chunk, chunk_key(n), value_of(n)).ok());
      chunks.push_back(n);
    }
    ASSERT_TRUE(tx->commit().ok());
    steps_at.push_back(growth_steps() - before);
    next_after.push_back(next);
    if (disk_header().kv_block_stage >= 1) {
      switched_at = tx_n;
    } else {
      std::filesystem::copy_file(db(), after_copy, std::filesystem::copy_options::overwrite_existing);
    }
  }
  ASSERT_GE(switched_at, 1);
  // The commit before the switch made the copy, the switch's commit the rest.
  EXPECT_EQ(steps_at[switched_at - 1], 1u);
  EXPECT_EQ(steps_at[switched_at], 1u);
  const FileHeader h = disk_header();
  EXPECT_FALSE(h.expansion_in_progress);
  EXPECT_EQ(h.resize_target, 0);
  auto expect_chunks = [&](StorageEngine& eng, size_t count) {
    for (size_t n = 0; n < count; ++n) {
      auto c = eng.read_chunk_verified(chunk_key(n));
      ASSERT_TRUE(c.ok() && c->has_value()) << "chunk " << n << " " << error_of(c);
      ASSERT_EQ(**c, value_of(n)) << "chunk " << n;
    }
  };
  expect_range(*e, 0, next);
  expect_chunks(*e, chunks.size());
  ASSERT_TRUE(e->shutdown().ok());
  e.reset();
  {
    auto again = open_clean();
    ASSERT_TRUE(again);
    expect_range(*again, 0, next);
    expect_chunks(*again, chunks.size());
  }

  // A crash right after the copy's commit: the old layout opens clean with
  // every entry, and its next growth starts over.
  std::filesystem::copy_file(after_copy, db(), std::filesystem::copy_options::overwrite_existing);
  const uint64_t copied_through = next_after[switched_at - 1];
  auto crashed = open_clean();
  ASSERT_TRUE(crashed);
  EXPECT_EQ(disk_header().kv_block_stage, 0);
  expect_range(*crashed, 0, copied_through);
  expect_chunks(*crashed, static_cast<size_t>(switched_at) * 5);
  uint64_t more = copied_through;
  for (int tx_n = 0; tx_n < 20 && disk_header().kv_block_stage == 0; ++tx_n) {
    auto tx = crashed->begin_transaction();
    ASSERT_TRUE(tx.ok());
    store_range(*crashed, more, more + 40);
    more += 40;
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(disk_header().kv_block_stage, 1);
  expect_range(*crashed, 0, more);
  expect_chunks(*crashed, static_cast<size_t>(switched_at) * 5);
}

// The switch lays out the new block from the index as it stood at the copy,
// and takes in what changed since. Every kind of change between the copy and
// the switch must be in the grown block: read back live and after a clean
// reopen, which reads the new pages as written.
TEST_F(EngineExpandTest, TheSwitchHoldsEveryChangeMadeSinceTheCopy) {
  fenndb::test::ScopedEnv env;
  env.set("FENNDB_KV_GROWTH_SPREAD_FROM", "0");
  auto growth_steps = [] {
    return metrics::histogram(metrics::kKvGrowthDurationSeconds).snapshot().count;
  };
  // What each key must read as: a value's number, or none once deleted.
  using Model = std::map<uint64_t, std::optional<uint64_t>>;
  struct Between {
    const char* name;
    // Runs between the copy's commit and the switch; `next` is the first
    // unused key, `model` what every key must read as.
    std::function<void(StorageEngine&, uint64_t&, Model&)> change;
  };
  constexpr uint64_t kValueBase = 500'000;  // a second value of key n: value_of(kValueBase + n)
  auto store = [](StorageEngine& e, Model& model, uint64_t key, uint64_t value) {
    ASSERT_TRUE(e.store_entry(EntryType::FileRecord, key_of(key), value_of(value)).ok()) << key;
    model[key] = value;
  };
  const std::vector<Between> cases = {
      {"keys from before the copy stored again and deleted",
       [&](StorageEngine& e, uint64_t& next, Model& model) {
         auto tx = e.begin_transaction();
         ASSERT_TRUE(tx.ok());
         for (uint64_t k = 0; k < next; k += 3) store(e, model, k, kValueBase + k);
         for (uint64_t k = 1; k < next; k += 5) {
           ASSERT_TRUE(e.mark_entry_deleted(key_of(k)).ok()) << k;
           model[k] = std::nullopt;
         }
         ASSERT_TRUE(tx->commit().ok());
       }},
      {"an abandoned transaction over old and new keys",
       [&](StorageEngine& e, uint64_t& next, Model&) {
         auto tx = e.begin_transaction();
         ASSERT_TRUE(tx.ok());
         for (uint64_t k = 0; k < next; k += 2) {
           ASSERT_TRUE(
               e.store_entry(EntryType::FileRecord, key_of(k), value_of(kValueBase + k)).ok());
         }
         for (uint64_t k = 1; k < next; k += 4) ASSERT_TRUE(e.mark_entry_deleted(key_of(k)).ok());
         for (uint64_t k = next; k < next + 300; ++k) {
           ASSERT_TRUE(e.store_entry(EntryType::FileRecord, key_of(k), value_of(k)).ok());
         }
         // Dropped uncommitted: the keys past `next` were never acknowledged.
       }},
      {"writes outside a transaction, enough to merge pages",
       [&](StorageEngine& e, uint64_t& next, Model& model) {
         for (uint64_t k = 0; k < 1500; ++k, ++next) store(e, model, next, next);
         for (uint64_t k = 0; k < next; k += 7) store(e, model, k, kValueBase + k);
       }},
  };
  for (const Between& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db());
    auto e = create();
    ASSERT_TRUE(e);
    Model model;
    uint64_t next = 0;
    // Transactions of 40 until a commit has copied the zone.
    bool copied = false;
    for (int tx_n = 0; tx_n < 200 && !copied; ++tx_n) {
      const uint64_t before = growth_steps();
      auto tx = e->begin_transaction();
      ASSERT_TRUE(tx.ok());
      for (int j = 0; j < 40; ++j, ++next) store(*e, model, next, next);
      ASSERT_TRUE(tx->commit().ok());
      copied = growth_steps() != before;
    }
    ASSERT_TRUE(copied);
    ASSERT_EQ(disk_header().kv_block_stage, 0) << "the zone is copied, the layout not switched";
    c.change(*e, next, model);
    // Commits of new keys until the layout has switched.
    for (int tx_n = 0; tx_n < 20 && disk_header().kv_block_stage == 0; ++tx_n) {
      auto tx = e->begin_transaction();
      ASSERT_TRUE(tx.ok());
      for (int j = 0; j < 40; ++j, ++next) store(*e, model, next, next);
      ASSERT_TRUE(tx->commit().ok());
    }
    ASSERT_EQ(disk_header().kv_block_stage, 1);
    EXPECT_FALSE(disk_header().expansion_in_progress);
    auto expect_model = [&](StorageEngine& eng) {
      for (const auto& [key, value] : model) {
        auto r = eng.get_entry_verified(key_of(key));
        ASSERT_TRUE(r.ok()) << key << " " << error_of(r);
        if (!value) {
          EXPECT_FALSE(r->has_value()) << "deleted key " << key << " reads back";
          continue;
        }
        ASSERT_TRUE(r->has_value()) << "key " << key << " is missing";
        EXPECT_EQ((*r)->value, value_of(*value)) << "key " << key;
      }
      for (uint64_t k = next; k < next + 300; ++k) {
        auto r = eng.get_entry(key_of(k));
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value()) << "never acknowledged key " << k;
      }
    };
    expect_model(*e);
    ASSERT_TRUE(e->shutdown().ok());
    e.reset();
    auto again = open_clean();
    ASSERT_TRUE(again);
    expect_model(*again);
  }
}

}  // namespace
}  // namespace fenndb::engine
