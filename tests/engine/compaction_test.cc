// Compaction at open: what it keeps, when it runs, and that a crash or a
// power cut at any step leaves the old file or the new one, each with every
// entry the index named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "recovery_fixture.h"

namespace fenndb::engine {
namespace {

constexpr uint64_t kKeys = 300;
constexpr uint64_t kRounds = 5;
constexpr uint64_t kExtraBase = 100000;  // keys written after the compaction

bool deleted_key(uint64_t i) { return i % 10 == 0; }
Bytes round_value(uint64_t i, uint64_t round) { return value_of(i * 31 + round * 7, 60); }

CompactionPolicy eager() { return CompactionPolicy{true, 1, 50}; }

uint64_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

class CompactionTest : public RecoveryTest {
 protected:
  // kKeys keys written kRounds times, one in ten then marked deleted; shut
  // down cleanly. Most of the log is superseded entries.
  void make_churned(const std::filesystem::path& path) {
    EngineOptions o;
    auto e = StorageEngine::create(path, o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    for (uint64_t r = 0; r < kRounds; ++r) {
      auto tx = (*e)->begin_transaction();
      ASSERT_TRUE(tx.ok());
      for (uint64_t i = 0; i < kKeys; ++i) {
        ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, key_of(i), round_value(i, r)).ok());
      }
      ASSERT_TRUE((*e)->update_head(key_of(7000 + r)).ok());
      ASSERT_TRUE(tx->commit().ok());
    }
    for (uint64_t i = 0; i < kKeys; i += 10) ASSERT_TRUE((*e)->mark_entry_deleted(key_of(i)).ok());
    ASSERT_TRUE((*e)->shutdown().ok());
  }

  // Every entry as the churn left it, and `extra` acknowledged ones after.
  // A deleted mark without a deletion record lives in the index alone: a
  // rebuild of the index from the log (`rebuilt`) brings the entry back as
  // it does in any file, compacted or not.
  static void expect_state(StorageEngine& e, uint64_t extra = 0, bool rebuilt = false) {
    for (uint64_t i = 0; i < kKeys; ++i) {
      const Bytes want = round_value(i, kRounds - 1);
      auto any = e.get_entry_verified_including_deleted(key_of(i));
      ASSERT_TRUE(any.ok()) << i << " " << error_of(any);
      ASSERT_TRUE(any->has_value()) << "entry " << i << " is missing";
      ASSERT_EQ((*any)->value, want) << i;
      auto live = e.get_entry(key_of(i));
      ASSERT_TRUE(live.ok());
      if (!deleted_key(i) || !rebuilt) ASSERT_EQ(live->has_value(), !deleted_key(i)) << i;
    }
    auto head = e.head_hash();
    ASSERT_TRUE(head.ok());
    ASSERT_EQ(*head, key_of(7000 + kRounds - 1));
    for (uint64_t k = 0; k < extra; ++k) {
      auto r = e.get_entry_verified(key_of(kExtraBase + k));
      ASSERT_TRUE(r.ok() && r->has_value()) << "acknowledged entry " << k << " is missing";
      ASSERT_EQ((*r)->value, value_of(k)) << k;
    }
  }

  // The file at `path` opens, as it is, with every entry, then once more
  // with compaction allowed.
  static void expect_opens_whole(const std::filesystem::path& path, uint64_t extra = 0) {
    bool rebuilt = false;
    for (bool compact : {false, true}) {
      EngineOptions o;
      o.compaction = eager();
      o.compaction.enabled = compact;
      log::TEST_Capture logs;
      auto e = StorageEngine::open(path, o);
      ASSERT_TRUE(e.ok()) << path << " " << error_of(e);
      if (!compact) rebuilt = !logs.matching("Rebuilding KV index").empty();
      expect_state(**e, extra, rebuilt);
      ASSERT_TRUE((*e)->shutdown().ok());
    }
  }

  // A fresh churned file at db() from the template, with db() + ".old" a
  // second name of the same file: if a crash loses the rename, that is the
  // file the folder still names.
  void fresh_copy() {
    std::filesystem::remove(db());
    std::filesystem::remove(old_name());
    std::filesystem::remove(StorageEngine::compaction_path_for(db()));
    std::filesystem::copy_file(templ(), db());
    std::filesystem::create_hard_link(db(), old_name());
  }
  std::filesystem::path templ() const { return dir_.path() / "template.fenndb"; }
  std::filesystem::path old_name() const { return dir_.path() / "old.fenndb"; }

  // After a crash: the name holds a whole database; when the rename had
  // happened, so does the old file it replaced.
  void expect_after_crash(uint64_t extra) {
    const bool renamed = inode_of(db()) != inode_of(old_name());
    expect_opens_whole(db(), extra);
    if (renamed) expect_opens_whole(old_name());
  }

  // Every handle of either file, and the folder syncs, count as steps of
  // `sw`.
  static EngineOptions killing(std::shared_ptr<test::KillSwitch> sw) {
    EngineOptions o;
    o.compaction = eager();
    o.open_file = [sw](const std::filesystem::path& p, const OpenOptions& opts,
                       EngineFile) -> Result<std::unique_ptr<File>, IoError> {
      auto f = FENNDB_TRY(PosixFile::open(p, opts));
      return std::unique_ptr<File>(new test::KillFile(std::move(f), sw));
    };
    o.sync_folder = [sw](const std::filesystem::path& dir) -> Result<void, IoError> {
      if (++sw->ops == sw->kill_at) ::raise(SIGKILL);
      return sync_directory(dir);
    };
    return o;
  }
};

TEST_F(CompactionTest, KeepsEveryIndexedEntryAndOpensCleanWithoutCompaction) {
  make_churned(db());
  const uint64_t before = std::filesystem::file_size(db());
  {
    EngineOptions o;
    o.compaction = eager();
    log::TEST_Capture logs;
    auto e = StorageEngine::open(db(), o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    EXPECT_EQ(logs.matching("Compaction complete").size(), 1u);
    EXPECT_EQ((*e)->counters()->get(Counter::kDeadBytes), 0u);
    expect_state(**e);
    ASSERT_TRUE((*e)->shutdown().ok());
  }
  const uint64_t after = std::filesystem::file_size(db());
  // The live fifth of the log and the block remain.
  EXPECT_LT(after, kNewKvBlockOffset + 65536 + (before - kNewHotTailOffset) / 3) << before;
  EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
  // The compacted file is an ordinary one: the open path without compaction
  // opens it clean (no rebuild, nothing at warn) and every entry verifies.
  EngineOptions plain;
  plain.compaction.enabled = false;
  log::TEST_Capture logs;
  auto e = StorageEngine::open(db(), plain);
  ASSERT_TRUE(e.ok()) << error_of(e);
  EXPECT_TRUE(logs.matching("Rebuilding KV index").empty());
  // (The heads here name no directory: the counters' tree walk warns.)
  for (const auto& r : logs.records()) {
    if (r.target != "fenndb::engine::engine_counters") {
      EXPECT_LT(r.level, spdlog::level::warn) << r.message;
    }
  }
  expect_state(**e);
  EXPECT_EQ(disk_header().version, 3);
  EXPECT_EQ(disk_header().file_kind, 0);
}

TEST_F(CompactionTest, RunsOnlyPastBothThresholdsAndCountsDeadBytes) {
  make_churned(templ());
  struct Case {
    CompactionPolicy policy;
    bool compacts;
  } cases[] = {
      {{true, 1, 50}, true},
      {{true, 1, 95}, false},              // the dead share is about four fifths
      {{true, uint64_t{1} << 30, 1}, false},  // not enough dead bytes
      {{false, 1, 1}, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(db());
    std::filesystem::copy_file(templ(), db());
    const Bytes before = read_file(db());
    EngineOptions o;
    o.compaction = c.policy;
    auto e = StorageEngine::open(db(), o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    const uint64_t dead = (*e)->counters()->get(Counter::kDeadBytes);
    expect_state(**e);
    if (c.compacts) {
      EXPECT_EQ(dead, 0u);
    } else {
      EXPECT_GT(dead, (before.size() - kNewHotTailOffset) / 2);
      // A write that replaces an entry adds its length.
      ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, key_of(1), value_of(1)).ok());
      EXPECT_EQ((*e)->counters()->get(Counter::kDeadBytes),
                dead + (*e)->entry_length(32, round_value(1, kRounds - 1).size()));
    }
    (*e)->TEST_wait_for_counter_measurement();
    e->reset();
    if (!c.compacts) continue;
    EXPECT_LT(std::filesystem::file_size(db()), before.size() / 2);
  }
}

TEST_F(CompactionTest, LeftoverCopyIsRemovedAndAFailedCopyKeepsTheOldFile) {
  make_churned(db());
  // A copy left by a crash before the rename: garbage that must never be
  // taken for the database.
  write_file(StorageEngine::compaction_path_for(db()), to_bytes("half a file"));
  EngineOptions o;
  o.compaction = eager();
  // Every write to the new file fails: the open goes on with the old one.
  o.open_file = [](const std::filesystem::path& p, const OpenOptions& opts,
                   EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    if (p.extension() == ".compact" && opts.write) return IoError::from_errno(ENOSPC);
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    return std::unique_ptr<File>(std::move(f));
  };
  const uint64_t inode = inode_of(db());
  {
    log::TEST_Capture logs;
    auto e = StorageEngine::open(db(), o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    EXPECT_EQ(logs.matching("Compaction failed").size(), 1u);
    expect_state(**e);
  }
  EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
  EXPECT_EQ(inode_of(db()), inode);
  expect_opens_whole(db());
}

// SIGKILL at every step of a compaction (every write, sync, set_size of
// either file and the folder sync), whole writes and torn ones.
TEST_F(CompactionTest, CrashStepsLeaveOneWholeFile) {
  make_churned(templ());
  auto sw = std::make_shared<test::KillSwitch>();
  fresh_copy();
  {
    auto e = StorageEngine::open(db(), killing(sw));
    ASSERT_TRUE(e.ok()) << error_of(e);
    ASSERT_TRUE((*e)->shutdown().ok());
  }
  const uint64_t steps = sw->ops;
  ASSERT_GT(steps, 10u);
  test::report_crash_count("steps CompactionTest.CrashStepsLeaveOneWholeFile", static_cast<long long>(steps));
  const bool long_mode = test::crash_long_mode();
  const uint64_t stride = long_mode ? 1 : std::max<uint64_t>(1, steps / 16);
  const int passes = long_mode ? 24 : 1;
  long long kills = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const bool torn = pass % 2 == 1;
    for (uint64_t n = 1 + (pass / 2) % stride; n <= steps; n += stride) {
      fresh_copy();
      auto run = test::run_child(
          [&](test::AckWriter&) {
            sw->arm(n, torn);
            auto e = StorageEngine::open(db(), killing(sw));
            return e.ok() ? 0 : 1;
          },
          std::nullopt);
      ASSERT_TRUE(run.killed || run.exit_status == 0) << n;
      kills += run.killed ? 1 : 0;
      SCOPED_TRACE("killed at step " + std::to_string(n) + (torn ? " (torn)" : ""));
      expect_after_crash(0);
      if (HasFatalFailure()) return;
    }
  }
  test::report_crash_count("kills CompactionTest.CrashStepsLeaveOneWholeFile", kills);
}

// SIGKILL at random moments of an open that compacts and then commits new
// entries: every acknowledged entry survives, old or new file.
TEST_F(CompactionTest, RandomKillsLoseNoAcknowledgedEntry) {
  make_churned(templ());
  constexpr uint64_t kExtra = 40;
  auto body = [&](test::AckWriter& acks) {
    EngineOptions o;
    o.compaction = eager();
    auto e = StorageEngine::open(db(), o);
    if (!e.ok()) return 1;
    acks.ack(0);  // the open, and its compaction, are done
    for (uint64_t k = 0; k < kExtra; ++k) {
      auto tx = (*e)->begin_transaction();
      if (!tx.ok()) return 2;
      if (!(*e)->store_entry(EntryType::FileRecord, key_of(kExtraBase + k), value_of(k)).ok())
        return 3;
      if (!tx->commit().ok()) return 4;
      acks.ack(k + 1);
    }
    return 0;
  };
  fresh_copy();
  const auto began = std::chrono::steady_clock::now();
  auto full = test::run_child(body, std::nullopt);
  ASSERT_EQ(full.exit_status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  std::mt19937_64 rng(test::crash_seed(4404));
  const int runs = test::crash_long_mode() ? 5000 : 8;
  long long kills = 0, in_open = 0;
  for (int i = 0; i < runs; ++i) {
    fresh_copy();
    // Most kills land in the open: it takes most of the run.
    const auto at = std::chrono::microseconds(rng() % static_cast<uint64_t>(span.count() + 1));
    auto run = test::run_child(body, at);
    kills += run.killed ? 1 : 0;
    in_open += run.killed && run.acks.empty() ? 1 : 0;
    uint64_t acked = 0;
    for (size_t a = 0; a < run.acks.size(); ++a) {
      ASSERT_EQ(run.acks[a], a);
      acked = a;  // acks after the first one are entries
    }
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us");
    expect_after_crash(acked);
    if (HasFatalFailure()) return;
  }
  test::report_crash_count("kills CompactionTest.RandomKillsLoseNoAcknowledgedEntry", kills);
  test::report_crash_count("kills-in-open CompactionTest.RandomKillsLoseNoAcknowledgedEntry",
                           in_open);
}

// A power cut at each change of the new file, keeping a random subset of
// its unsynced pages: the rename comes only after the new file is synced,
// so the old file stays the database, whole.
TEST_F(CompactionTest, PowerCutsDuringTheCopyKeepTheOldFile) {
  make_churned(templ());
  auto counting = [&](std::shared_ptr<test::PowerCut> pc) {
    EngineOptions o;
    o.compaction = eager();
    o.open_file = [pc](const std::filesystem::path& p, const OpenOptions& opts,
                       EngineFile) -> Result<std::unique_ptr<File>, IoError> {
      auto f = FENNDB_TRY(PosixFile::open(p, opts));
      if (!opts.write || p != pc->path) return std::unique_ptr<File>(std::move(f));
      return std::unique_ptr<File>(new test::PowerCutFile(std::move(f), pc));
    };
    return o;
  };
  const std::filesystem::path tmp = StorageEngine::compaction_path_for(db());
  auto pc = std::make_shared<test::PowerCut>(tmp);
  fresh_copy();
  pc->arm(0);
  {
    auto e = StorageEngine::open(db(), counting(pc));
    ASSERT_TRUE(e.ok()) << error_of(e);
  }
  const uint64_t changes = pc->ops;
  ASSERT_GT(changes, 3u);
  test::report_crash_count("changes CompactionTest.PowerCutsDuringTheCopyKeepTheOldFile", static_cast<long long>(changes));
  const bool long_mode = test::crash_long_mode();
  const int seeds = long_mode ? 8 : 1;
  const uint64_t stride = long_mode ? 1 : std::max<uint64_t>(1, changes / 8);
  long long cuts = 0;
  for (int s = 0; s < seeds; ++s) {
    for (uint64_t n = 1 + static_cast<uint64_t>(s) % stride; n <= changes; n += stride) {
      fresh_copy();
      pc->arm(n);
      pc->keep_pages(test::crash_seed(1) * 1000 + static_cast<uint64_t>(s) * 97 + n);
      {
        auto e = StorageEngine::open(db(), counting(pc));
        ASSERT_TRUE(e.ok()) << error_of(e);
        ASSERT_TRUE(pc->cut) << n;
        ++cuts;
      }
      EXPECT_EQ(inode_of(db()), inode_of(old_name())) << "renamed after a cut at " << n;
      SCOPED_TRACE("power cut at change " + std::to_string(n));
      expect_opens_whole(db());
      if (HasFatalFailure()) return;
    }
  }
  test::report_crash_count("power-cuts CompactionTest.PowerCutsDuringTheCopyKeepTheOldFile", cuts);
}

}  // namespace
}  // namespace fenndb::engine
