// Compaction, at shutdown and while the engine is open: a churned file tree
// (files stored again and again, some deleted, a snapshot of an early
// version) shrinks to its live entries, and a kill or a power cut at any
// step leaves one whole database under the name, old or new, with every
// acknowledged file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "engine/engine_delete.h"
#include "engine/entry_keys.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/live_set.h"
#include "engine/snapshot_ops.h"
#include "recovery_fixture.h"

namespace fenndb::engine {
namespace {

constexpr uint64_t kFiles = 40;
constexpr uint64_t kRounds = 6;

bool deleted_file(uint64_t i) { return i % 10 == 3; }
std::string file_path(uint64_t i) {
  return "/docs/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
}
std::string extra_path(uint64_t k) { return "/extra/e" + std::to_string(k) + ".txt"; }
Bytes content(uint64_t i, uint64_t round) { return value_of(i * 31 + round * 7, 900); }

CompactionPolicy eager() { return CompactionPolicy{true, 1, 50}; }

uint64_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

class CompactionTest : public RecoveryTest {
 protected:
  // kFiles files stored kRounds times, a snapshot after the first round,
  // one in ten deleted at the end; shut down without compacting. Most of
  // the log is superseded versions.
  void make_churned(const std::filesystem::path& path) {
    EngineOptions o;
    o.compaction.enabled = false;
    auto e = StorageEngine::create(path, o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    for (uint64_t r = 0; r < kRounds; ++r) {
      for (uint64_t i = 0; i < kFiles; ++i) {
        auto s = store_file(**e, RequestContext::system(), file_path(i), content(i, r),
                            "text/plain");
        ASSERT_TRUE(s.ok()) << error_of(s);
      }
      if (r == 0) {
        auto snap = create_snapshot(**e, RequestContext::system(), "first", {});
        ASSERT_TRUE(snap.ok()) << error_of(snap);
      }
    }
    for (uint64_t i = 0; i < kFiles; ++i) {
      if (deleted_file(i)) {
        ASSERT_TRUE(delete_path(**e, RequestContext::system(), file_path(i)).ok());
      }
    }
    auto head = (*e)->head_hash();
    ASSERT_TRUE(head.ok());
    head_ = *head;
    auto snaps = list_snapshots(**e);
    ASSERT_TRUE(snaps.ok() && !snaps->empty());
    snapshots_ = *snaps;
    ASSERT_TRUE((*e)->shutdown().ok());
  }

  // Every file as the churn left it, the snapshot and its tree, and `extra`
  // acknowledged files written after.
  void expect_state(StorageEngine& e, uint64_t extra = 0) {
    for (uint64_t i = 0; i < kFiles; ++i) {
      auto read = read_file_to_bytes(e, file_path(i));
      if (deleted_file(i)) {
        ASSERT_FALSE(read.ok()) << file_path(i) << " came back";
        continue;
      }
      ASSERT_TRUE(read.ok()) << file_path(i) << " " << error_of(read);
      ASSERT_EQ(*read, content(i, kRounds - 1)) << i;
    }
    // The snapshots (the one taken and those deletions take) and their roots.
    auto snaps = list_snapshots(e);
    ASSERT_TRUE(snaps.ok()) << error_of(snaps);
    ASSERT_EQ(*snaps, snapshots_);
    for (const SnapshotInfo& s : snapshots_) {
      auto root = e.get_entry(s.root_hash);
      ASSERT_TRUE(root.ok() && root->has_value()) << "the root of " << s.name << " is gone";
    }
    for (uint64_t k = 0; k < extra; ++k) {
      auto read = read_file_to_bytes(e, extra_path(k));
      ASSERT_TRUE(read.ok()) << "acknowledged file " << k << " is missing";
      ASSERT_EQ(*read, value_of(k, 200)) << k;
    }
    if (head_known_) {
      auto head = e.head_hash();
      ASSERT_TRUE(head.ok());
      EXPECT_EQ(*head, head_);
    }
  }

  // The file at `path` opens as it is with every file; a shutdown that
  // compacts it leaves it so.
  // (The long crash mode opens it once, as it is: its kills are many.)
  void expect_opens_whole(const std::filesystem::path& path, uint64_t extra = 0) {
    const std::vector<bool> modes =
        test::crash_long_mode() ? std::vector<bool>{false} : std::vector<bool>{true, false};
    for (bool compact : modes) {
      EngineOptions o;
      o.compaction = eager();
      o.compaction.enabled = compact;
      auto e = StorageEngine::open(path, o);
      ASSERT_TRUE(e.ok()) << path << " " << error_of(e);
      expect_state(**e, extra);
      ASSERT_TRUE((*e)->shutdown().ok());
    }
  }

  // A fresh churned file at db() from the template, with old_name() a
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
  // happened, so does the old file it replaced, with the `old_extra` files
  // written before the compaction (by default all of them).
  void expect_after_crash(uint64_t extra, std::optional<uint64_t> old_extra = std::nullopt) {
    const bool renamed = inode_of(db()) != inode_of(old_name());
    expect_opens_whole(db(), extra);
    if (renamed) expect_opens_whole(old_name(), old_extra.value_or(extra));
  }

  // Runs `body` killed at every `stride`-th of its `steps` (each pass from
  // another first step; odd passes tear the write), then `check` with what
  // it acknowledged; `kills` counts the runs killed.
  template <class Body>
  void kill_at_steps(Body& body, test::KillSwitch& sw, uint64_t steps, uint64_t stride,
                     int passes, long long& kills,
                     const std::function<void(const std::vector<uint64_t>&)>& check) {
    for (int pass = 0; pass < passes; ++pass) {
      const bool torn = pass % 2 == 1;
      for (uint64_t n = 1 + (pass / 2) % stride; n <= steps; n += stride) {
        fresh_copy();
        sw.arm(n, torn);
        auto run = test::run_child(body, std::nullopt);
        ASSERT_TRUE(run.killed || run.exit_status == 0) << n << " " << run.exit_status;
        kills += run.killed ? 1 : 0;
        SCOPED_TRACE("killed at step " + std::to_string(n) + (torn ? " (torn)" : ""));
        check(run.acks);
        if (HasFatalFailure()) return;
      }
    }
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

  // A writer thread stores the extra files 0..n-1, acknowledging each,
  // while this thread compacts the open engine (an ack of `began` and of
  // `ended` around it, each with the microseconds since `t0` added).
  static constexpr uint64_t kBegan = uint64_t{1} << 40;
  static constexpr uint64_t kEnded = uint64_t{2} << 40;
  static constexpr uint64_t kSteps = uint64_t{3} << 40;
  static int compact_while_writing(StorageEngine& e, uint64_t n, test::AckWriter& acks,
                                   std::chrono::steady_clock::time_point t0) {
    auto us = [&] {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - t0)
                                       .count());
    };
    std::atomic<bool> failed{false};
    std::thread writer([&] {
      for (uint64_t k = 0; k < n; ++k) {
        if (!store_file(e, RequestContext::system(), extra_path(k), value_of(k, 200),
                        "text/plain")
                 .ok()) {
          failed = true;
          return;
        }
        acks.ack(k);
      }
    });
    acks.ack(kBegan + us());
    auto run = e.compact_if_due();
    acks.ack(kEnded + us());
    writer.join();
    if (!run.ok() || !run->compacted) return 4;
    return failed ? 5 : 0;
  }
  // The files acknowledged, in order, without the marks; with `before`,
  // only those acknowledged before the compaction began.
  static uint64_t acked_files(const std::vector<uint64_t>& acks, bool before = false) {
    uint64_t n = 0;
    for (uint64_t a : acks) {
      if (before && a >= kBegan && a < kEnded) break;
      if (a >= kBegan) continue;
      EXPECT_EQ(a, n);
      ++n;
    }
    return n;
  }
  static std::optional<uint64_t> mark(const std::vector<uint64_t>& acks, uint64_t kind) {
    for (uint64_t a : acks) {
      if (a >= kind && a < kind + kBegan) return a - kind;
    }
    return std::nullopt;
  }

  Bytes head_;
  // False once a run may have committed files it never acknowledged.
  bool head_known_ = true;
  std::vector<SnapshotInfo> snapshots_;
};

TEST_F(CompactionTest, ShutdownKeepsTheLiveEntriesAndTheFileOpensCleanAfter) {
  make_churned(db());
  auto log_bytes = [&] {
    const FileHeader h = disk_header();
    return std::filesystem::file_size(db()) - (h.kv_block_offset + h.kv_block_length);
  };
  const uint64_t before = log_bytes();
  {
    EngineOptions o;
    o.compaction = eager();
    auto e = StorageEngine::open(db(), o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    (*e)->TEST_wait_for_counter_measurement();
    EXPECT_GT((*e)->counters()->get(Counter::kDeadBytes), before / 2);
    log::TEST_Capture logs;
    ASSERT_TRUE((*e)->shutdown().ok());
    EXPECT_EQ(logs.matching("Compaction complete").size(), 1u);
    // Opening its own copy rebuilds the index by plan: nothing to warn of.
    for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
  }
  EXPECT_LT(log_bytes(), before / 3) << before;
  EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
  // An ordinary file: it opens without a rebuild or a warning, nothing in
  // it is dead, and every file reads back.
  EngineOptions plain;
  plain.compaction.enabled = false;
  log::TEST_Capture logs;
  auto e = StorageEngine::open(db(), plain);
  ASSERT_TRUE(e.ok()) << error_of(e);
  EXPECT_TRUE(logs.matching("Rebuilding KV index").empty());
  for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
  expect_state(**e);
  (*e)->TEST_wait_for_counter_measurement();
  EXPECT_EQ((*e)->counters()->get(Counter::kDeadBytes), 0u);
  EXPECT_EQ(disk_header().version, 3);
}

TEST_F(CompactionTest, RunsOnlyPastBothThresholds) {
  make_churned(templ());
  struct Case {
    CompactionPolicy policy;
    bool compacts;
  } cases[] = {
      {{true, 1, 50}, true},
      {{true, 1, 99}, false},                 // the dead share is below 99%
      {{true, uint64_t{1} << 30, 1}, false},  // not enough dead bytes
      {{false, 1, 1}, false},
  };
  // At shutdown, by a call while open, by the timer tick.
  enum class When { kShutdown, kCall, kTick };
  for (const When when : {When::kShutdown, When::kCall, When::kTick}) {
    const bool online = when != When::kShutdown;
    for (const Case& c : cases) {
      std::filesystem::remove(db());
      std::filesystem::copy_file(templ(), db());
      const uint64_t before = std::filesystem::file_size(db());
      EngineOptions o;
      o.compaction = c.policy;
      auto e = StorageEngine::open(db(), o);
      ASSERT_TRUE(e.ok()) << error_of(e);
      if (when == When::kTick) {
        (*e)->TEST_wait_for_counter_measurement();
        (*e)->run_timer_tick();
        EXPECT_EQ(std::filesystem::file_size(db()) < before / 2, c.compacts)
            << c.policy.min_dead_percent << " tick";
        expect_state(**e);
      }
      if (when == When::kCall) {
        auto run = (*e)->compact_if_due();
        ASSERT_TRUE(run.ok()) << error_of(run);
        EXPECT_EQ(run->compacted, c.compacts) << c.policy.min_dead_percent;
        expect_state(**e);
        // A second call finds nothing to do.
        auto again = (*e)->compact_if_due();
        ASSERT_TRUE(again.ok()) << error_of(again);
        EXPECT_FALSE(again->compacted);
      }
      ASSERT_TRUE((*e)->shutdown().ok());
      e->reset();
      EXPECT_EQ(std::filesystem::file_size(db()) < before / 2, c.compacts)
          << c.policy.min_dead_percent << (online ? " online" : "");
      expect_opens_whole(db());
    }
  }
}

TEST_F(CompactionTest, LeftoverCopyIsRemovedAndAFailedCopyKeepsTheOldFile) {
  make_churned(db());
  // A copy left by a crash before the rename: never taken for the database.
  write_file(StorageEngine::compaction_path_for(db()), to_bytes("half a file"));
  EngineOptions o;
  o.compaction = eager();
  // Every write to the new file fails: the old one stays.
  o.open_file = [](const std::filesystem::path& p, const OpenOptions& opts,
                   EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    if (p.extension() == ".compact" && opts.write) return IoError::from_errno(ENOSPC);
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    return std::unique_ptr<File>(std::move(f));
  };
  const uint64_t inode = inode_of(db());
  {
    auto e = StorageEngine::open(db(), o);
    ASSERT_TRUE(e.ok()) << error_of(e);
    EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
    log::TEST_Capture logs;
    ASSERT_TRUE((*e)->shutdown().ok());
    EXPECT_EQ(logs.matching("Compaction failed").size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
  EXPECT_EQ(inode_of(db()), inode);
  expect_opens_whole(db());
}

// SIGKILL at every step of a shutdown that compacts (every write, sync and
// set_size of either file and the folder syncs), whole writes and torn ones.
TEST_F(CompactionTest, CrashStepsLeaveOneWholeFile) {
  make_churned(templ());
  auto sw = std::make_shared<test::KillSwitch>();
  auto body = [&](test::AckWriter&) {
    auto e = StorageEngine::open(db(), killing(sw));
    if (!e.ok()) return 1;
    return (*e)->shutdown().ok() ? 0 : 2;
  };
  fresh_copy();
  {
    auto e = StorageEngine::open(db(), killing(sw));
    ASSERT_TRUE(e.ok()) << error_of(e);
    ASSERT_TRUE((*e)->shutdown().ok());
  }
  const uint64_t steps = sw->ops;
  ASSERT_GT(steps, 10u);
  test::report_crash_count("steps CompactionTest.CrashStepsLeaveOneWholeFile",
                           static_cast<long long>(steps));
  const bool long_mode = test::crash_long_mode();
  const uint64_t stride = long_mode ? 1 : std::max<uint64_t>(1, steps / 12);
  long long kills = 0;
  kill_at_steps(body, *sw, steps, stride, long_mode ? 24 : 1, kills,
                [&](const std::vector<uint64_t>&) { expect_after_crash(0); });
  test::report_crash_count("kills CompactionTest.CrashStepsLeaveOneWholeFile", kills);
}

// SIGKILL at random moments of a run that stores files, acknowledging each,
// then shuts down and compacts: every acknowledged file survives, in the old
// file or the new one. The long mode aims its kills after the last store,
// into the shutdown and its compaction, until 5,000 have landed there.
TEST_F(CompactionTest, RandomKillsLoseNoAcknowledgedFile) {
  make_churned(templ());
  head_known_ = false;
  constexpr uint64_t kExtra = 10;
  constexpr uint64_t kTimeMark = uint64_t{1} << 40;  // an ack carrying microseconds
  bool timing = false;
  auto body = [&](test::AckWriter& acks) {
    const auto began = std::chrono::steady_clock::now();
    EngineOptions o;
    o.compaction = eager();
    auto e = StorageEngine::open(db(), o);
    if (!e.ok()) return 1;
    for (uint64_t k = 0; k < kExtra; ++k) {
      if (!store_file(**e, RequestContext::system(), extra_path(k), value_of(k, 200),
                      "text/plain")
               .ok())
        return 2;
      acks.ack(k);
    }
    if (timing) {
      acks.ack(kTimeMark + static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - began)
                                   .count()));
    }
    return (*e)->shutdown().ok() ? 0 : 3;
  };
  fresh_copy();
  timing = true;
  const auto began = std::chrono::steady_clock::now();
  auto full = test::run_child(body, std::nullopt);
  ASSERT_EQ(full.exit_status, 0);
  const uint64_t span = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            began)
          .count());
  timing = false;
  ASSERT_EQ(full.acks.size(), kExtra + 1);
  const uint64_t stored = std::min(span, full.acks.back() - kTimeMark);
  std::mt19937_64 rng(test::crash_seed(4404));
  const bool long_mode = test::crash_long_mode();
  long long kills = 0, in_shutdown = 0;
  for (int i = 0; long_mode ? in_shutdown < 5000 && i < 20000 : i < 8; ++i) {
    fresh_copy();
    const uint64_t from = long_mode ? stored : 0;
    const auto at = std::chrono::microseconds(from + rng() % (span - from + 1));
    auto run = test::run_child(body, at);
    kills += run.killed ? 1 : 0;
    in_shutdown += run.killed && run.acks.size() == kExtra ? 1 : 0;
    for (size_t a = 0; a < run.acks.size(); ++a) ASSERT_EQ(run.acks[a], a);
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us");
    expect_after_crash(run.acks.size());
    if (HasFatalFailure()) return;
  }
  test::report_crash_count("kills CompactionTest.RandomKillsLoseNoAcknowledgedFile", kills);
  test::report_crash_count("kills-after-the-last-store CompactionTest.RandomKillsLoseNoAcknowledgedFile",
                           in_shutdown);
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
  auto pc = std::make_shared<test::PowerCut>(StorageEngine::compaction_path_for(db()));
  fresh_copy();
  pc->arm(0);
  {
    auto e = StorageEngine::open(db(), counting(pc));
    ASSERT_TRUE(e.ok()) << error_of(e);
    ASSERT_TRUE((*e)->shutdown().ok());
  }
  const uint64_t changes = pc->ops;
  ASSERT_GT(changes, 3u);
  test::report_crash_count("changes CompactionTest.PowerCutsDuringTheCopyKeepTheOldFile",
                           static_cast<long long>(changes));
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
        ASSERT_TRUE((*e)->shutdown().ok());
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

// While open: readers and a writer keep going on other threads; the engine
// goes on on the new file, with the same answers, places that never equal
// the old ones, and a clean file at the next open.
TEST_F(CompactionTest, OnlineKeepsTheEngineAndItsAnswersWhileOthersRun) {
  make_churned(db());
  head_known_ = false;
  const uint64_t before = std::filesystem::file_size(db());
  EngineOptions o;
  o.compaction = eager();
  auto opened = StorageEngine::open(db(), o);
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  std::shared_ptr<StorageEngine> e = *opened;
  e->TEST_wait_for_counter_measurement();
  auto key = file_key(file_path(0), e->hash_algorithm());
  ASSERT_TRUE(key.ok());
  auto place_before = e->live_entry_place(*key);
  ASSERT_TRUE(place_before.ok() && place_before->has_value());

  std::atomic<bool> done{false};
  std::atomic<uint64_t> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (uint64_t i = 0; i < kFiles; i += 7) {
        auto read = read_file_to_bytes(*e, file_path(i));
        if (deleted_file(i) ? read.ok() : !read.ok() || *read != content(i, kRounds - 1)) ++wrong;
      }
    }
  });
  constexpr uint64_t kExtra = 12;
  std::vector<uint64_t> acks;
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    test::AckWriter w(fds[1]);
    EXPECT_EQ(compact_while_writing(*e, kExtra, w, std::chrono::steady_clock::now()), 0);
    ::close(fds[1]);
    uint64_t v = 0;
    while (::read(fds[0], &v, sizeof v) == sizeof v) acks.push_back(v);
    ::close(fds[0]);
  }
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(acked_files(acks), kExtra);
  EXPECT_LT(std::filesystem::file_size(db()), before / 2) << before;
  EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
  expect_state(*e, kExtra);
  auto place_after = e->live_entry_place(*key);
  ASSERT_TRUE(place_after.ok() && place_after->has_value());
  EXPECT_NE(**place_before, **place_after);
  // Writes go on on the new file.
  ASSERT_TRUE(store_file(*e, RequestContext::system(), extra_path(kExtra),
                         value_of(kExtra, 200), "text/plain")
                  .ok());
  ASSERT_TRUE(e->shutdown().ok());
  e.reset();
  opened->reset();

  EngineOptions plain;
  plain.compaction.enabled = false;
  log::TEST_Capture logs;
  auto again = StorageEngine::open(db(), plain);
  ASSERT_TRUE(again.ok()) << error_of(again);
  for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
  expect_state(**again, kExtra + 1);
}

// A write outside the head lock during the copy is not in it: the engine
// stays on the old file and loses nothing.
TEST_F(CompactionTest, OnlineGivesUpWhenWrittenDuringTheCopy) {
  make_churned(db());
  const uint64_t inode = inode_of(db());
  EngineOptions o;
  o.compaction = eager();
  std::shared_ptr<StorageEngine>* self = nullptr;
  std::atomic<bool> wrote{false};
  const Bytes stray = value_of(77, 300);
  Bytes stray_key(32, 0x5a);
  // The check's open of the copy (no engine lock held but the head lock)
  // stores a bare entry first.
  o.open_file = [&](const std::filesystem::path& p, const OpenOptions& opts,
                    EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    if (p.extension() == ".compact" && !opts.create_new && self && !wrote.exchange(true)) {
      std::thread([&] {
        (void)(*self)->store_entry(EntryType::Chunk, stray_key, stray);
      }).join();
    }
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    return std::unique_ptr<File>(std::move(f));
  };
  auto e = StorageEngine::open(db(), o);
  ASSERT_TRUE(e.ok()) << error_of(e);
  self = &*e;
  auto run = (*e)->compact_if_due();
  ASSERT_TRUE(run.ok()) << error_of(run);
  EXPECT_TRUE(wrote.load());
  EXPECT_FALSE(run->compacted);
  EXPECT_EQ(inode_of(db()), inode);
  EXPECT_FALSE(std::filesystem::exists(StorageEngine::compaction_path_for(db())));
  auto got = (*e)->get_entry(stray_key);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->value, stray);
  expect_state(**e);
  self = nullptr;
  ASSERT_TRUE((*e)->shutdown().ok());
}

// SIGKILL at every step of a run that compacts while a writer thread
// stores and acknowledges files (every write, sync and set_size of either
// file and the folder syncs; whole writes and torn ones).
TEST_F(CompactionTest, OnlineCrashStepsLoseNoAcknowledgedFile) {
  make_churned(templ());
  head_known_ = false;
  constexpr uint64_t kExtra = 6;
  auto sw = std::make_shared<test::KillSwitch>();
  auto body = [&](test::AckWriter& acks) {
    const auto t0 = std::chrono::steady_clock::now();
    auto e = StorageEngine::open(db(), killing(sw));
    if (!e.ok()) return 1;
    const int r = compact_while_writing(**e, kExtra, acks, t0);
    acks.ack(kSteps + sw->ops);
    return r;
  };
  fresh_copy();
  sw->arm(0, false);
  auto counted = test::run_child(body, std::nullopt);
  ASSERT_EQ(counted.exit_status, 0);
  const uint64_t steps = mark(counted.acks, kSteps).value_or(0);
  ASSERT_GT(steps, 10u);
  test::report_crash_count("steps CompactionTest.OnlineCrashStepsLoseNoAcknowledgedFile",
                           static_cast<long long>(steps));
  const bool long_mode = test::crash_long_mode();
  const uint64_t stride = long_mode ? 1 : std::max<uint64_t>(1, steps / 10);
  long long kills = 0;
  kill_at_steps(body, *sw, steps, stride, long_mode ? 4 : 1, kills,
                [&](const std::vector<uint64_t>& acks) {
                  expect_after_crash(acked_files(acks), acked_files(acks, true));
                });
  test::report_crash_count("kills CompactionTest.OnlineCrashStepsLoseNoAcknowledgedFile", kills);
}

// SIGKILL at random moments of a run that compacts while a writer thread
// stores files: every acknowledged file survives, in the old file or the
// new one. The long mode aims its kills inside the compaction until 5,000
// have landed there.
TEST_F(CompactionTest, OnlineRandomKillsLoseNoAcknowledgedFile) {
  make_churned(templ());
  head_known_ = false;
  constexpr uint64_t kExtra = 8;
  auto body = [&](test::AckWriter& acks) {
    const auto t0 = std::chrono::steady_clock::now();
    EngineOptions o;
    o.compaction = eager();
    auto e = StorageEngine::open(db(), o);
    if (!e.ok()) return 1;
    return compact_while_writing(**e, kExtra, acks, t0);
  };
  fresh_copy();
  const auto t0 = std::chrono::steady_clock::now();
  auto full = test::run_child(body, std::nullopt);
  const uint64_t span = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  ASSERT_EQ(full.exit_status, 0);
  ASSERT_EQ(acked_files(full.acks), kExtra);
  const uint64_t began = std::min(span, mark(full.acks, kBegan).value_or(0));
  const uint64_t ended = std::min(span, std::max(began, mark(full.acks, kEnded).value_or(span)));
  std::mt19937_64 rng(test::crash_seed(4405));
  const bool long_mode = test::crash_long_mode();
  long long kills = 0, inside = 0;
  for (int i = 0; long_mode ? inside < 5000 && i < 20000 : i < 8; ++i) {
    fresh_copy();
    const uint64_t from = long_mode ? began : 0;
    const uint64_t to = long_mode ? ended : span;
    const auto at = std::chrono::microseconds(from + rng() % (to - from + 1));
    auto run = test::run_child(body, at);
    kills += run.killed ? 1 : 0;
    inside += run.killed && mark(run.acks, kBegan) && !mark(run.acks, kEnded) ? 1 : 0;
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us");
    expect_after_crash(acked_files(run.acks), acked_files(run.acks, true));
    if (HasFatalFailure()) return;
  }
  test::report_crash_count("kills CompactionTest.OnlineRandomKillsLoseNoAcknowledgedFile", kills);
  test::report_crash_count(
      "kills-inside-the-compaction CompactionTest.OnlineRandomKillsLoseNoAcknowledgedFile", inside);
}

// Power cuts keeping a random subset of the unsynced pages: at each change
// of the copy (the engine goes on on the old file), and at each change of
// the new file after the swap while files are stored on it (every file
// whose store returned is there).
TEST_F(CompactionTest, OnlinePowerCutsKeepEveryAcknowledgedFile) {
  make_churned(templ());
  constexpr uint64_t kExtra = 6;
  // `wrap` decides, at each open of a handle for writing, whether it goes
  // through the cut.
  auto options = [&](std::shared_ptr<test::PowerCut> pc,
                     std::function<bool(const std::filesystem::path&)> wrap) {
    EngineOptions o;
    o.compaction = eager();
    o.open_file = [pc, wrap](const std::filesystem::path& p, const OpenOptions& opts,
                             EngineFile) -> Result<std::unique_ptr<File>, IoError> {
      auto f = FENNDB_TRY(PosixFile::open(p, opts));
      if (!opts.write || !wrap(p)) return std::unique_ptr<File>(std::move(f));
      return std::unique_ptr<File>(new test::PowerCutFile(std::move(f), pc));
    };
    return o;
  };
  const bool long_mode = test::crash_long_mode();
  long long cuts = 0;
  for (const bool after_swap : {false, true}) {
    auto pc = std::make_shared<test::PowerCut>(after_swap ? db()
                                                          : StorageEngine::compaction_path_for(db()));
    bool swapping = false;  // set once the compaction begins: the new file's handles
    auto wrap = [&](const std::filesystem::path& p) {
      return after_swap ? swapping && p == db() : p == pc->path;
    };
    // Returns the files stored after the compaction whose store returned.
    auto run_once = [&]() -> uint64_t {
      swapping = false;
      auto e = StorageEngine::open(db(), options(pc, wrap));
      EXPECT_TRUE(e.ok()) << error_of(e);
      if (!e.ok()) return 0;
      (*e)->TEST_wait_for_counter_measurement();
      swapping = true;
      auto run = (*e)->compact_if_due();
      EXPECT_EQ(run.ok() && run->compacted, !pc->cut || after_swap);
      uint64_t stored = 0;
      for (uint64_t k = 0; k < kExtra; ++k) {
        if (!store_file(**e, RequestContext::system(), extra_path(k), value_of(k, 200),
                        "text/plain")
                 .ok())
          break;
        ++stored;
      }
      e->reset();  // its shutdown fails once the power is off
      return stored;
    };
    fresh_copy();
    pc->arm(0);
    ASSERT_EQ(run_once(), kExtra);
    const uint64_t changes = pc->ops;
    ASSERT_GT(changes, 3u);
    test::report_crash_count(std::string("changes CompactionTest.OnlinePowerCuts") +
                                 (after_swap ? "AfterTheSwap" : "DuringTheCopy"),
                             static_cast<long long>(changes));
    const int seeds = long_mode ? 8 : 1;
    const uint64_t stride = long_mode ? 1 : std::max<uint64_t>(1, changes / 6);
    for (int s = 0; s < seeds; ++s) {
      for (uint64_t n = 1 + static_cast<uint64_t>(s) % stride; n <= changes; n += stride) {
        fresh_copy();
        pc->arm(n);
        pc->keep_pages(test::crash_seed(2) * 1000 + static_cast<uint64_t>(s) * 97 + n);
        const uint64_t stored = run_once();
        // The last changes of the shutdown vary from run to run.
        if (!pc->cut && n + 8 > changes) continue;
        ASSERT_TRUE(pc->cut) << n;
        ++cuts;
        if (!after_swap) {
          EXPECT_EQ(inode_of(db()), inode_of(old_name())) << "renamed after a cut at " << n;
        }
        SCOPED_TRACE(std::string("power cut at change ") + std::to_string(n) +
                     (after_swap ? " after the swap" : " of the copy"));
        head_known_ = false;
        expect_after_crash(stored, 0);
        if (HasFatalFailure()) return;
      }
    }
  }
  test::report_crash_count("power-cuts CompactionTest.OnlinePowerCutsKeepEveryAcknowledgedFile",
                           cuts);
}

}  // namespace
}  // namespace fenndb::engine
