// Crashes. A child process runs transactions and reports each commit that
// succeeded; it is killed with SIGKILL at random moments, and kills itself
// at each step of a growth of the KV block, of a rebuild and of the
// placement of a first block. A copy of the file it leaves must then open,
// and every acknowledged entry must be there with its exact value.
//
// FENNDB_CRASH_LONG=1 runs many more kills (not in CI); FENNDB_CRASH_SEED
// picks other random kill times.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/deletion_record.h"
#include "engine/engine_counters.h"
#include "engine/entry_keys.h"
#include "engine/hot_tail.h"
#include "engine/kv_pages.h"
#include "recovery_fixture.h"
#include "test_util/crash_harness.h"
#include "test_util/scoped_env.h"

namespace fenndb::engine {
namespace {

// --- The workload ----------------------------------------------------------
//
// Transaction n stores 1 + n % 9 entries: file records at "/t{n}/{j}", and
// a chunk for every j = 2 mod 3. When n % 5 == 4 it also deletes "/t{n-4}/0"
// as the file tree does (a deletion record, then the deleted mark). Its head
// is head_of(n). Everything is a function of n, so a transaction the child
// runs again after a crash writes the same bytes.

struct Item {
  EntryType type;
  Bytes key;
  Bytes value;
};

std::string path_of(uint64_t n, uint64_t j) {
  return "/t" + std::to_string(n) + "/" + std::to_string(j);
}

Bytes file_key_of(const std::string& path) {
  const Hash32 h = *file_key(path, 1);
  return Bytes(h.begin(), h.end());
}

Bytes payload(uint64_t n, uint64_t j) {
  Bytes v(1 + (n * 131 + j * 977) % 1400);
  uint64_t x = n * 1000003 + j * 7919 + 1;
  for (uint8_t& b : v) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<uint8_t>(x >> 56);
  }
  return v;
}

// 2 to 4 KiB, for entries stored before the workload.
Bytes big_payload(uint64_t i) {
  Bytes v = payload(i, 99);
  v.resize(2048 + (i * 613) % 2048, static_cast<uint8_t>(i));
  return v;
}

std::vector<Item> items_of(uint64_t n) {
  std::vector<Item> items;
  for (uint64_t j = 0; j < 1 + n % 9; ++j) {
    if (j % 3 == 2) {
      items.push_back(
          {EntryType::Chunk, key_of((uint64_t{1} << 62) | (n << 8) | j), payload(n, j)});
    } else {
      items.push_back({EntryType::FileRecord, file_key_of(path_of(n, j)), payload(n, j)});
    }
  }
  return items;
}

bool deletes(uint64_t n) { return n % 5 == 4; }
// The transaction that deletes item (n, j), if any.
std::optional<uint64_t> deleter_of(uint64_t n, uint64_t j) {
  if (j == 0 && deletes(n + 4)) return n + 4;
  return std::nullopt;
}

Bytes head_of(uint64_t n) { return key_of((uint64_t{1} << 61) | n); }

EngineResult<void> run_transaction(StorageEngine& e, uint64_t n) {
  auto tx = FENNDB_TRY(e.begin_transaction());
  for (const Item& it : items_of(n)) FENNDB_TRY(e.store_entry(it.type, it.key, it.value));
  if (deletes(n)) {
    const std::string path = path_of(n - 4, 0);
    const auto at = static_cast<int64_t>(n);
    const Bytes value = FENNDB_TRY(encode_deletion_record({path, at, std::nullopt}));
    const Hash32 key = FENNDB_TRY(deletion_key(path, at, 1));
    FENNDB_TRY(e.store_entry(EntryType::DeletionRecord, Bytes(key.begin(), key.end()), value));
    // Already marked when this transaction runs again after a crash.
    auto marked = e.mark_entry_deleted(file_key_of(path));
    if (!marked.ok() && !marked.error().is(EngineError::Kind::NotFound)) return marked;
  }
  FENNDB_TRY(e.update_head(head_of(n)));
  return tx.commit();
}

// The one transaction after the last acknowledged may have committed (the
// kill came before its ack) or not: all of it is there or none of it, and
// the head is the one of the same transaction.
void expect_next_all_or_nothing(StorageEngine& e, std::optional<uint64_t> acked) {
  const uint64_t next = acked ? *acked + 1 : 0;
  const std::vector<Item> items = items_of(next);
  size_t present = 0;
  for (const Item& it : items) {
    auto got = e.get_entry_including_deleted(it.key);
    ASSERT_TRUE(got.ok()) << error_of(got);
    if (got->has_value()) ++present;
  }
  ASSERT_TRUE(present == 0 || present == items.size())
      << "transaction " << next << " came back in part: " << present << " of " << items.size();
  const Bytes head = *e.head_hash();
  if (present == items.size()) {
    EXPECT_EQ(head, head_of(next)) << "transaction " << next << " is there, its head is not";
  } else if (acked) {
    EXPECT_EQ(head, head_of(*acked)) << "transaction " << next << " is gone, its head is not";
  }
}

// What must hold of a database after transactions [0, acked] were
// acknowledged: each acknowledged entry is there with its value, unless a
// deletion was acknowledged too; the one transaction after the last
// acknowledged is there whole or not at all.
void expect_workload(StorageEngine& e, std::optional<uint64_t> acked) {
  expect_next_all_or_nothing(e, acked);
  if (!acked) return;
  for (uint64_t n = 0; n <= *acked; ++n) {
    const std::vector<Item> items = items_of(n);
    for (uint64_t j = 0; j < items.size(); ++j) {
      auto got = e.get_entry_verified(items[j].key);
      ASSERT_TRUE(got.ok()) << "entry " << n << "/" << j << ": " << error_of(got);
      const std::optional<uint64_t> d = deleter_of(n, j);
      if (d && *d <= *acked) {
        EXPECT_FALSE(got->has_value()) << "entry " << n << "/" << j << " came back";
        continue;
      }
      if (d && *d == *acked + 1 && !got->has_value()) continue;
      ASSERT_TRUE(got->has_value()) << "acknowledged entry " << n << "/" << j << " is missing";
      ASSERT_EQ((*got)->value, items[j].value) << "entry " << n << "/" << j;
      ASSERT_EQ((*got)->header.entry_type, static_cast<uint8_t>(items[j].type));
    }
  }
  const Bytes head = *e.head_hash();
  EXPECT_TRUE(head == head_of(*acked) || head == head_of(*acked + 1))
      << "the head is not that of transaction " << *acked << " or the next one";
}

// --- Kills -------------------------------------------------------------------

constexpr uint64_t kOpsMark = uint64_t{1} << 63;  // an ack carrying the op count

// Wraps every handle that can change the file.
EngineOptions killing(std::shared_ptr<fenndb::test::KillSwitch> sw) {
  EngineOptions o;
  o.open_file = [sw](const std::filesystem::path& p, const OpenOptions& opts,
                     EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    if (!opts.write) return std::unique_ptr<File>(std::move(f));
    return std::unique_ptr<File>(new fenndb::test::KillFile(std::move(f), sw));
  };
  return o;
}

FileHeader header_at(const std::filesystem::path& p) {
  auto f = PosixFile::open(p, {.read = true});
  if (!f.ok()) return {};
  auto h = read_file_header(**f);
  return h.ok() ? h->header : FileHeader{};
}

// Whether a bucket page of the file's key-index block fails its check.
bool has_damaged_page(const std::filesystem::path& p) {
  const FileHeader h = header_at(p);
  auto f = PosixFile::open(p, {.read = true});
  if (!f.ok() || h.kv_block_length == 0) return false;
  const size_t page_size = kv_page_size(32);
  Bytes page(page_size);
  for (uint64_t at = h.kv_block_offset; at + page_size <= h.kv_block_offset + h.kv_block_length;
       at += page_size) {
    if (!(*f)->read_exact_at(at, page).ok()) return false;
    if (std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; })) continue;
    if (!validate_page(page, 32).ok()) return true;
  }
  return false;
}

class CrashRecoveryTest : public RecoveryTest {
 protected:
  std::filesystem::path check_copy() const { return dir_.path() / "check.fenndb"; }

  // Opens a copy of what the child left (so that the next child recovers
  // the original itself) and checks it.
  void verify(std::optional<uint64_t> acked,
              const std::function<void(StorageEngine&)>& also = nullptr) {
    if (!acked && !std::filesystem::exists(db())) return;  // killed before it created the file
    std::filesystem::copy_file(db(), check_copy(),
                               std::filesystem::copy_options::overwrite_existing);
    if (damaged_pages_) settle_damage();
    auto e = StorageEngine::open(check_copy());
    if (!acked && !e.ok()) return;  // a creation cut short before anything was acknowledged
    ASSERT_TRUE(e.ok()) << error_of(e);
    expect_workload(**e, acked);
    if (also) also(**e);
  }

  // A file with a damaged bucket page whose header may not carry the
  // rebuild mark yet (the crash came first): an open finds the damage once
  // its counter pass has read every page, which leaves the mark; the open
  // after it rebuilds the index. A rebuild that finished before the crash
  // left no damage and no mark.
  void settle_damage() {
    if (header_at(check_copy()).expansion_in_progress) return;
    if (!has_damaged_page(check_copy())) return;
    auto e = StorageEngine::open(check_copy());
    ASSERT_TRUE(e.ok()) << error_of(e);
    (*e)->counters()->get(Counter::kChunks);
    EXPECT_TRUE(header_at(check_copy()).expansion_in_progress);
  }

  // Runs transactions from the last acknowledged one on in a child, killed
  // after `delay`; returns false when the test must stop.
  void random_round(std::chrono::microseconds delay, std::optional<uint64_t>& acked) {
    const uint64_t start = acked ? *acked + 1 : 0;
    const std::filesystem::path path = db();
    fenndb::test::ChildRun run = fenndb::test::run_child(
        [&](fenndb::test::AckWriter& acks) {
          auto e = std::filesystem::exists(path) ? StorageEngine::open(path)
                                                 : StorageEngine::create(path);
          if (!e.ok()) return 3;
          for (uint64_t n = start; n < start + 5000; ++n) {
            if (!run_transaction(**e, n).ok()) return 4;
            acks.ack(n);
          }
          return 0;
        },
        delay);
    if (!run.killed && run.exit_status == 3 && !acked) {
      std::filesystem::remove(path);  // its creation was cut short: start again
      return;
    }
    ASSERT_TRUE(run.killed || run.exit_status == 0) << "the child failed: " << run.exit_status;
    for (uint64_t a : run.acks) {
      ASSERT_EQ(a, acked ? *acked + 1 : 0);
      acked = a;
    }
    verify(acked);
  }

  // A template: transactions [0, count) committed, the engine still open
  // when the file is copied (as a crash right after the last commit).
  void make_template(const std::filesystem::path& out, uint64_t count,
                     const std::function<void(StorageEngine&)>& before_copy = nullptr,
                     const std::function<void(StorageEngine&)>& first = nullptr) {
    std::filesystem::remove(db());
    auto e = create();
    ASSERT_TRUE(e);
    if (first) first(*e);
    for (uint64_t n = 0; n < count; ++n) ASSERT_TRUE(run_transaction(*e, n).ok()) << n;
    if (before_copy) before_copy(*e);
    std::filesystem::copy_file(db(), out, std::filesystem::copy_options::overwrite_existing);
  }

  // The child of a step kill: copies nothing (the parent restored the
  // file), arms the switch at `kill_at` (0: never), then either opens and
  // runs transaction `next` (`arm_before_open`) or opens and arms before it.
  // Without a kill it reports how many changes it made once armed.
  // `runs` transactions from `next` on, each acknowledged. With
  // `damaged_pages`, the counter pass after the open (and the rebuild mark it
  // writes) ends before the transaction.
  static int step_child(const std::filesystem::path& path, uint64_t next, uint64_t kill_at,
                        bool tear, bool arm_before_open, bool damaged_pages,
                        fenndb::test::AckWriter& acks, uint64_t runs = 1) {
    auto sw = std::make_shared<fenndb::test::KillSwitch>();
    if (arm_before_open) sw->arm(kill_at, tear);
    auto e = StorageEngine::open(path, killing(sw));
    if (!e.ok()) return 3;
    if (damaged_pages) (*e)->counters()->get(Counter::kChunks);
    if (!arm_before_open) sw->arm(kill_at, tear);
    for (uint64_t n = next; n < next + runs; ++n) {
      if (!run_transaction(**e, n).ok()) return 4;
      acks.ack(n);
    }
    acks.ack(kOpsMark | sw->ops.load());
    sw->disarm();
    return 0;
  }

  // Kills the child at each sampled change of the step it runs, each time on
  // a fresh copy of `tmpl`, whose transactions [0, next) are acknowledged.
  void kill_at_each_step(const char* name, const std::filesystem::path& tmpl, uint64_t next,
                         bool arm_before_open, int& kills,
                         const std::function<void(StorageEngine&)>& also = nullptr,
                         uint64_t runs = 1) {
    SCOPED_TRACE(name);
    auto restore = [&] {
      std::filesystem::copy_file(tmpl, db(), std::filesystem::copy_options::overwrite_existing);
    };
    restore();
    const std::filesystem::path path = db();
    fenndb::test::ChildRun dry = fenndb::test::run_child(
        [&](fenndb::test::AckWriter& a) {
          return step_child(path, next, 0, false, arm_before_open, damaged_pages_, a, runs);
        },
        std::nullopt);
    ASSERT_EQ(dry.exit_status, 0);
    ASSERT_EQ(dry.acks.size(), runs + 1);
    const uint64_t ops = dry.acks[runs] & ~kOpsMark;
    ASSERT_GT(ops, 10u);
    const bool all = fenndb::test::crash_long_mode();
    const uint64_t stride = all ? 1 : std::max<uint64_t>(1, ops / 30);
    for (uint64_t k = 1; k <= ops; k += (k <= 8 || k + 4 > ops) ? 1 : stride) {
      for (bool tear : {false, true}) {
        if (!all && tear != (k % 2 == 1)) continue;
        SCOPED_TRACE(::testing::Message()
                     << "killed at change " << k << " of " << ops << (tear ? ", torn" : ""));
        restore();
        fenndb::test::ChildRun run = fenndb::test::run_child(
            [&](fenndb::test::AckWriter& a) {
              return step_child(path, next, k, tear, arm_before_open, damaged_pages_, a, runs);
            },
            std::nullopt);
        ASSERT_TRUE(run.killed) << "the child was not stopped: " << run.exit_status << ", "
                                << (run.acks.empty() ? 0 : run.acks.back() & ~kOpsMark)
                                << " changes";
        ++kills;
        std::optional<uint64_t> acked;
        if (next > 0) acked = next - 1;
        for (uint64_t a : run.acks) {
          if (!(a & kOpsMark)) acked = a;
        }
        verify(acked, also);
        if (HasFatalFailure()) return;
        if (all) {
          // And a crash in the middle of recovering from that one.
          const uint64_t then = acked ? *acked + 1 : 0;
          fenndb::test::ChildRun again = fenndb::test::run_child(
              [&](fenndb::test::AckWriter& a) {
                return step_child(path, then, 1 + k % 97, !tear, true, damaged_pages_, a);
              },
              std::nullopt);
          ++kills;
          for (uint64_t a : again.acks) {
            if (!(a & kOpsMark)) acked = a;
          }
          verify(acked, also);
          if (HasFatalFailure()) return;
        }
      }
    }
  }

  bool damaged_pages_ = false;  // see settle_damage and step_child
};

TEST_F(CrashRecoveryTest, RandomKillsLoseNoAcknowledgedCommit) {
  const bool long_mode = fenndb::test::crash_long_mode();
  const int rounds = long_mode ? 3000 : 150;
  const int rounds_per_database = 32;
  std::mt19937_64 rng(fenndb::test::crash_seed(20241215));
  std::optional<uint64_t> acked;
  int kills = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % rounds_per_database == 0) {
      std::filesystem::remove(db());
      acked.reset();
    }
    // Mostly short lives (kills during recovery and the first commits),
    // now and then long enough for the database to grow.
    const uint64_t max_us = rng() % 8 == 0 ? 250'000 : 40'000;
    const auto delay = std::chrono::microseconds(rng() % max_us);
    random_round(delay, acked);
    ++kills;
    if (HasFatalFailure()) {
      ADD_FAILURE() << "round " << round << ", seed " << fenndb::test::crash_seed(20241215);
      return;
    }
  }
  EXPECT_EQ(kills, rounds);
  fenndb::test::report_crash_count("kills random", kills);
}

// Entries [0, count) stored as chunks of 2 to 4 KiB before the workload.
void fill_big(StorageEngine& e, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    ASSERT_TRUE(e.store_entry(EntryType::Chunk, key_of(i), big_payload(i)).ok());
  }
}
void expect_big(StorageEngine& e, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    auto c = e.get_entry_verified(key_of(i));
    ASSERT_TRUE(c.ok() && c->has_value()) << "big entry " << i;
    ASSERT_EQ((*c)->value, big_payload(i));
  }
}

// A file to start from, the transaction to run on it, and whether the step
// under test is the open (then the kill or cut is armed before it) or the
// transaction.
struct Scenario {
  const char* name;
  uint64_t next = 0;  // transactions [0, next) are acknowledged in the file
  bool at_open = false;
  std::function<void(StorageEngine&)> also;  // more entries the file must keep
  uint64_t runs = 1;  // transactions [next, next + runs) run after the open
  bool damaged_pages = false;  // see CrashRecoveryTest::damaged_pages_
  int min_runs = 30;           // kills or cuts at the least
};

class CrashStepTest : public CrashRecoveryTest {
 protected:
  // Power cuts at each change of the first transaction that empties the
  // hot buffer into the pages, and of the next; with `drop_pages` the key
  // index lets go of its page images after the open and each transaction.
  void cut_around_a_page_flush(bool drop_pages);

  std::filesystem::path tmpl() const { return dir_.path() / "template.fenndb"; }

  // The transaction whose commit leaves the block on disk past stage 0
  // (found by running the workload once), after `big` big entries.
  uint64_t first_grown_by(uint64_t big) {
    uint64_t grower = 0;
    std::filesystem::remove(db());
    auto e = create();
    EXPECT_TRUE(e);
    fill_big(*e, big);
    for (uint64_t n = 0; header_at(db()).kv_block_stage == 0 && n < 2000; ++n) {
      EXPECT_TRUE(run_transaction(*e, n).ok());
      grower = n;
    }
    return grower;
  }

  // The transaction that grows the block from stage 0, after `big` big
  // entries.
  Scenario online_growth(uint64_t big) {
    const uint64_t grower = first_grown_by(big);
    make_template(tmpl(), grower, nullptr, [big](StorageEngine& e) { fill_big(e, big); });
    return {big ? "online growth over a long log" : "online growth", grower, false,
            [big](StorageEngine& e) { expect_big(e, big); }};
  }

  // A growth asked for inside a transaction is carried by the commits that
  // follow: one copies the zone, the next switches the layout. The steps
  // run from two transactions before the switch to one after it, with
  // entries written and committed between the copy and the switch.
  Scenario growth_over_commits(uint64_t big) {
    const uint64_t switcher = first_grown_by(big);
    EXPECT_GE(switcher, 2u);
    const uint64_t first = switcher - 2;
    make_template(tmpl(), first, nullptr, [big](StorageEngine& e) { fill_big(e, big); });
    return {big ? "growth over commits, long log" : "growth over commits", first, false,
            [big](StorageEngine& e) { expect_big(e, big); }, 4};
  }

  // A dirty startup: the hot tail is damaged.
  Scenario rebuild_at_open() {
    make_template(tmpl(), 60);
    FileHeader h = header_at(tmpl());
    auto f = PosixFile::open(tmpl(), {.read = true, .write = true});
    EXPECT_TRUE(f.ok());
    uint8_t b = 0x5A;
    EXPECT_TRUE((*f)->write_at(h.hot_tail_offset + 3, ByteView(&b, 1)).ok());
    return {"rebuild at open", 60, true, nullptr};
  }

  // A growth left pending by a crash, with a transaction that wrote without
  // committing after the last header.
  Scenario growth_at_open() {
    make_template(
        tmpl(), 80,
        [](StorageEngine& e) {
          auto tx = e.begin_transaction();
          for (const Item& it : items_of(80)) {
            ASSERT_TRUE(e.store_entry(it.type, it.key, it.value).ok());
          }
        },
        [](StorageEngine& e) { fill_big(e, 100); });
    auto w = AppendWriter::open(tmpl());
    EXPECT_TRUE(w.ok());
    FileHeader h = w->header();
    h.resize_target = 1;
    h.expansion_in_progress = true;
    EXPECT_TRUE(w->update_header(h).ok());
    return {"growth at open", 80, true, [](StorageEngine& e) { expect_big(e, 100); }};
  }

  // A bucket page damaged on disk: the open reads no page, the counter pass
  // after it finds the damage and marks the header for a rebuild, then the
  // transaction runs (it deletes nothing, so it reads no page).
  Scenario damage_mark() {
    // Enough entries before the workload that the pages hold some.
    make_template(tmpl(), 60, nullptr, [](StorageEngine& e) { fill_big(e, 600); });
    auto f = PosixFile::open(tmpl(), {.read = true, .write = true});
    EXPECT_TRUE(f.ok());
    const FileHeader h = header_at(tmpl());
    EXPECT_FALSE(h.expansion_in_progress);
    const size_t page_size = kv_page_size(32);
    Bytes page(page_size);
    for (uint64_t at = h.kv_block_offset;; at += page_size) {
      EXPECT_LT(at, h.kv_block_offset + h.kv_block_length) << "no page holds a slot";
      if (at >= h.kv_block_offset + h.kv_block_length) break;
      EXPECT_TRUE((*f)->read_exact_at(at, page).ok());
      auto slots = decode_page(page, 32);
      if (!slots.ok() || slots->empty()) continue;
      page[kKvPageHeaderSize + 3] ^= 0x5A;  // inside the first slot's key
      EXPECT_FALSE(validate_page(page, 32).ok());
      EXPECT_TRUE((*f)->write_at(at, page).ok());
      break;
    }
    damaged_pages_ = true;
    // The open and the mark's header write take a few changes; the
    // transaction the rest.
    return {"damage mark", 60, true, [](StorageEngine& e) { expect_big(e, 600); }, 1, true, 20};
  }

  // A log at 512 whose header names no KV block; its entries must survive.
  Scenario placement_before_a_log() {
    std::filesystem::remove(tmpl());
    auto w = AppendWriter::create(tmpl());
    EXPECT_TRUE(w.ok());
    for (uint64_t i = 0; i < 100; ++i) {
      EXPECT_TRUE(w->append_entry(EntryType::Chunk, key_of(i), big_payload(i)).ok());
    }
    EXPECT_TRUE(w->sync_writer().ok());
    // The block's pages go out in one write, not one per page: fewer steps.
    return {"placement of a first block", 0, true, [](StorageEngine& e) { expect_big(e, 100); },
            1, false, 20};
  }

  void kill_at_each_step(const Scenario& sc) {
    int kills = 0;
    CrashRecoveryTest::kill_at_each_step(sc.name, tmpl(), sc.next, sc.at_open, kills, sc.also,
                                         sc.runs);
    EXPECT_GE(kills, sc.min_runs);
    fenndb::test::report_crash_count(std::string("kills step ") + sc.name, kills);
  }

  // The power goes off at each sampled change of the step; what was not
  // synced is lost. Runs in this process.
  void cut_at_each_step(const Scenario& sc) {
    SCOPED_TRACE(sc.name);
    auto restore = [&] {
      std::filesystem::copy_file(tmpl(), db(), std::filesystem::copy_options::overwrite_existing);
    };
    // Returns whether the transaction was acknowledged.
    auto run = [&](uint64_t cut_at) {
      auto pc = std::make_shared<test::PowerCut>(db());
      if (sc.at_open) pc->arm(cut_at);
      auto e = StorageEngine::open(db(), powered(pc));
      if (!e.ok()) {
        return std::pair<std::optional<uint64_t>, uint64_t>{
            sc.next > 0 ? std::optional<uint64_t>(sc.next - 1) : std::nullopt, pc->ops};
      }
      if (sc.damaged_pages) (*e)->counters()->get(Counter::kChunks);
      if (!sc.at_open) pc->arm(cut_at);
      std::optional<uint64_t> acked;
      if (sc.next > 0) acked = sc.next - 1;
      for (uint64_t n = sc.next; n < sc.next + sc.runs; ++n) {
        if (!run_transaction(**e, n).ok()) break;
        acked = n;
      }
      return std::pair<std::optional<uint64_t>, uint64_t>{acked, pc->ops};
    };
    restore();
    const auto [dry_acked, ops] = run(0);
    ASSERT_EQ(dry_acked, sc.next + sc.runs - 1);
    const bool all = fenndb::test::crash_long_mode();
    const uint64_t stride = all ? 1 : std::max<uint64_t>(1, ops / 24);
    int cuts = 0;
    for (uint64_t k = 1; k <= ops; k += (k <= 8 || k + 4 > ops) ? 1 : stride) {
      SCOPED_TRACE(::testing::Message() << "power cut at change " << k << " of " << ops);
      restore();
      const std::optional<uint64_t> last = run(k).first;
      ++cuts;
      verify(last, sc.also);
      if (HasFatalFailure()) return;
    }
    EXPECT_GE(cuts, sc.min_runs);
    fenndb::test::report_crash_count(std::string("power-cuts step ") + sc.name, cuts);
  }
};

// Even the first, smallest growth then runs over the commits that follow.
void spread_every_growth(fenndb::test::ScopedEnv& env) { env.set("FENNDB_KV_GROWTH_SPREAD_FROM", "0"); }

TEST_F(CrashStepTest, KillsAtEachStepOfAnOnlineGrowth) { kill_at_each_step(online_growth(0)); }
// The log reaches past the new block: only its head moves, and an entry
// straddles the new block's end.
TEST_F(CrashStepTest, KillsAtEachStepOfAnOnlineGrowthOverALongLog) {
  kill_at_each_step(online_growth(300));
}
TEST_F(CrashStepTest, KillsAtEachStepOfAGrowthOverCommits) {
  fenndb::test::ScopedEnv env;
  spread_every_growth(env);
  kill_at_each_step(growth_over_commits(0));
}
TEST_F(CrashStepTest, KillsAtEachStepOfAGrowthOverCommitsOverALongLog) {
  fenndb::test::ScopedEnv env;
  spread_every_growth(env);
  kill_at_each_step(growth_over_commits(300));
}
TEST_F(CrashStepTest, KillsAtEachStepOfARebuildAtOpen) { kill_at_each_step(rebuild_at_open()); }
TEST_F(CrashStepTest, KillsAtEachStepOfAGrowthAtOpen) { kill_at_each_step(growth_at_open()); }
TEST_F(CrashStepTest, KillsAtEachStepOfPlacingAFirstBlockBeforeALog) {
  kill_at_each_step(placement_before_a_log());
}
TEST_F(CrashStepTest, KillsAroundTheRebuildMarkOfADamagedPage) {
  kill_at_each_step(damage_mark());
}

// The same steps with the power going off: every sync the protocols rely on
// must come before the writes that rely on it.
TEST_F(CrashStepTest, PowerCutsAtEachStepOfAnOnlineGrowth) { cut_at_each_step(online_growth(0)); }
TEST_F(CrashStepTest, PowerCutsAtEachStepOfAnOnlineGrowthOverALongLog) {
  cut_at_each_step(online_growth(300));
}
TEST_F(CrashStepTest, PowerCutsAtEachStepOfAGrowthOverCommits) {
  fenndb::test::ScopedEnv env;
  spread_every_growth(env);
  cut_at_each_step(growth_over_commits(0));
}
TEST_F(CrashStepTest, PowerCutsAtEachStepOfAGrowthOverCommitsOverALongLog) {
  fenndb::test::ScopedEnv env;
  spread_every_growth(env);
  cut_at_each_step(growth_over_commits(300));
}
TEST_F(CrashStepTest, PowerCutsAtEachStepOfARebuildAtOpen) { cut_at_each_step(rebuild_at_open()); }
TEST_F(CrashStepTest, PowerCutsAtEachStepOfAGrowthAtOpen) { cut_at_each_step(growth_at_open()); }
TEST_F(CrashStepTest, PowerCutsAtEachStepOfPlacingAFirstBlockBeforeALog) {
  cut_at_each_step(placement_before_a_log());
}
TEST_F(CrashStepTest, PowerCutsAroundTheRebuildMarkOfADamagedPage) {
  cut_at_each_step(damage_mark());
}

// A transaction that moves the hot buffer into the pages syncs its entries
// first, then writes the pages unsynced; its commit's one sync carries them
// with the log and the hot tail before the header names a hot tail without
// their records. The power goes off at each change of that transaction and
// the next one, with what was not synced all lost or some pages kept.
void CrashStepTest::cut_around_a_page_flush(bool drop_pages) {
  // The first transaction that empties the hot buffer into the pages
  // without growing the block.
  uint64_t flusher = 0;
  {
    std::filesystem::remove(db());
    auto e = create();
    ASSERT_TRUE(e);
    uint64_t before = 0;
    for (uint64_t n = 0; n < 2000 && flusher == 0; ++n) {
      ASSERT_TRUE(run_transaction(*e, n).ok());
      const uint64_t now = e->counters()->get(Counter::kHotBufferEntries);
      if (now < before && header_at(db()).kv_block_stage == 0) flusher = n;
      before = now;
    }
    ASSERT_GT(flusher, 0u);
  }
  make_template(tmpl(), flusher);
  auto restore = [&] {
    std::filesystem::copy_file(tmpl(), db(), std::filesystem::copy_options::overwrite_existing);
  };
  // The last transaction acknowledged, and the changes made once armed.
  auto run = [&](uint64_t cut_at, std::optional<uint64_t> keep) {
    auto pc = std::make_shared<test::PowerCut>(db());
    if (keep) pc->keep_pages(*keep);
    uint64_t last = flusher - 1;
    {
      auto e = StorageEngine::open(db(), powered(pc));
      EXPECT_TRUE(e.ok()) << error_of(e);
      if (!e.ok()) return std::pair<uint64_t, uint64_t>{last, 0};
      if (drop_pages) EXPECT_TRUE((*e)->drop_key_index_pages());
      pc->arm(cut_at);
      for (uint64_t n = flusher; n <= flusher + 1; ++n) {
        if (!run_transaction(**e, n).ok()) break;
        last = n;
        if (drop_pages) (*e)->drop_key_index_pages();
      }
    }
    return std::pair<uint64_t, uint64_t>{last, pc->ops};
  };
  restore();
  const auto [dry_last, ops] = run(0, std::nullopt);
  ASSERT_EQ(dry_last, flusher + 1);
  const bool all = fenndb::test::crash_long_mode();
  const uint64_t stride = all ? 1 : std::max<uint64_t>(1, ops / 24);
  int cuts = 0;
  for (uint64_t k = 1; k <= ops; k += (k <= 8 || k + 4 > ops) ? 1 : stride) {
    for (std::optional<uint64_t> keep : {std::optional<uint64_t>{}, std::optional<uint64_t>{k}}) {
      SCOPED_TRACE(::testing::Message() << "power cut at change " << k << " of " << ops
                                      << (keep ? ", some pages kept" : ""));
      restore();
      const uint64_t last = run(k, keep).first;
      ++cuts;
      verify(last);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(cuts, 30);
  fenndb::test::report_crash_count(drop_pages ? "power-cuts step page flush over pages read again"
                                              : "power-cuts step transaction with a page flush",
                                   cuts);
}

TEST_F(CrashStepTest, PowerCutsAroundATransactionThatFlushesThePages) { cut_around_a_page_flush(false); }
// The same when the key index let go of its pages before each transaction:
// the flush merges into pages read again from the file.
TEST_F(CrashStepTest, PowerCutsAroundAPageFlushOverPagesReadAgain) { cut_around_a_page_flush(true); }

// The shutdown moves the hot buffer into pages that already hold records.
// A page that straddles two disk pages is torn when the power goes off
// with only one of them written, and the records it held before are then
// only in the log. The first open after any such cut must take every
// acknowledged entry back and go on taking writes.
TEST_F(CrashStepTest, PowerCutsInTheShutdownFlushOfThePages) {
  constexpr uint64_t kCommitted = 150;  // past a flush of 512 records into the pages
  make_template(tmpl(), kCommitted);
  {
    auto f = PosixFile::open(tmpl(), {.read = true});
    ASSERT_TRUE(f.ok());
    auto tail = read_hot_tail(**f, header_at(tmpl()).hot_tail_offset, 32);
    ASSERT_TRUE(tail && !tail->entries.empty()) << "nothing for the shutdown to flush";
  }
  auto restore = [&] {
    std::filesystem::copy_file(tmpl(), db(), std::filesystem::copy_options::overwrite_existing);
  };
  // The changes the shutdown made once armed.
  auto run = [&](uint64_t cut_at, std::optional<uint64_t> keep) -> uint64_t {
    auto pc = std::make_shared<test::PowerCut>(db());
    if (keep) pc->keep_pages(*keep);
    auto e = StorageEngine::open(db(), powered(pc));
    EXPECT_TRUE(e.ok()) << error_of(e);
    if (!e.ok()) return 0;
    pc->arm(cut_at);
    (void)(*e)->shutdown();
    return pc->ops;
  };
  restore();
  const uint64_t ops = run(0, std::nullopt);
  ASSERT_GT(ops, 4u);
  const bool all = fenndb::test::crash_long_mode();
  const uint64_t seeds = all ? 64 : 2;
  const uint64_t stride = all ? 1 : std::max<uint64_t>(1, ops / 12);
  int cuts = 0;
  for (uint64_t k = 1; k <= ops; k += stride) {
    for (uint64_t seed = 0; seed <= seeds; ++seed) {
      const std::optional<uint64_t> keep =
          seed == 0 ? std::nullopt : std::optional<uint64_t>(k * 1000 + seed);
      SCOPED_TRACE(::testing::Message() << "power cut at change " << k << " of " << ops
                                        << (keep ? ", some pages kept, seed " : "")
                                        << (keep ? *keep : 0));
      restore();
      run(k, keep);
      ++cuts;
      auto e = StorageEngine::open(db());
      ASSERT_TRUE(e.ok()) << error_of(e);
      expect_workload(**e, kCommitted - 1);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(run_transaction(**e, kCommitted).ok());
      expect_workload(**e, kCommitted);
      if (HasFatalFailure()) return;
      ASSERT_TRUE((*e)->shutdown().ok());
    }
  }
  fenndb::test::report_crash_count("power-cuts step shutdown flush of the pages", cuts);
}

}  // namespace
}  // namespace fenndb::engine
