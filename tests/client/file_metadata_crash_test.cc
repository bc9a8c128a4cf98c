// Per-file metadata under SIGKILL: a child migrates a legacy index and then
// saves batches of records, reporting each batch once save_file_metas
// returned; it is killed at random moments. On reopening, every reported
// batch is there, nothing of a later batch than the one in flight, and no
// bucket reads as corrupt. (Of the batch in flight the engine may show some
// buckets: a path read finds a document its batch wrote before the commit
// that would list it. The sync passes save only what they finished, so a
// part of it is still true.)
#include <algorithm>
#include <iostream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "client/file_metadata.h"
#include "client/state_keys.h"
#include "client_fixture.h"
#include "platform/log.h"
#include "test_util/crash_harness.h"

namespace fenndb::client {
namespace {

using records::FileSyncMeta;

constexpr std::string_view kCrashRel = "crash-rel";
constexpr uint64_t kPerBatch = 150;
constexpr uint64_t kLegacy = 40;

FileSyncMeta record(uint64_t n) {
  return FileSyncMeta{"dir/" + std::to_string(n % 13) + "/f" + std::to_string(n), "h" + std::to_string(n), n,
                      static_cast<int64_t>(n), records::SyncStatus::kSynced, 1};
}

class FileMetadataCrashTest : public test::ClientTest {};

TEST_F(FileMetadataCrashTest, KilledSavesLoseNoReportedBatchAndTearNone) {
  std::mt19937_64 rng(fenndb::test::crash_seed(1406));
  const int runs = fenndb::test::crash_long_mode() ? 200 : 12;
  for (int run = 0; run < runs; ++run) {
    std::filesystem::remove_all(dir() / "db");
    const auto path = dir() / "db" / "state.fenndb";
    {
      StateDb db = *open_state_db(path);
      records::FileMetaMap legacy;
      for (uint64_t i = 0; i < kLegacy; ++i) legacy["legacy/" + std::to_string(i)] = record(1000000 + i);
      for (auto& [p, m] : legacy) m.path = p;
      ASSERT_TRUE(store_doc(db, files_index_key(kCrashRel), records::files_index_to_json(legacy)).ok());
      ASSERT_TRUE(shutdown_state_db(db).ok());
    }
    const auto kill_after = std::chrono::microseconds(20000 + rng() % 400000);
    fenndb::test::ChildRun child = fenndb::test::run_child(
        [&](fenndb::test::AckWriter& acks) {
          auto db = open_state_db(path);
          if (!db.ok()) return 3;
          for (uint64_t batch = 0;; ++batch) {
            std::vector<FileSyncMeta> metas;
            for (uint64_t i = 0; i < kPerBatch; ++i) metas.push_back(record(batch * kPerBatch + i));
            if (!save_file_metas(*db, kCrashRel, metas).ok()) return 4;
            acks.ack(batch + 1);
          }
        },
        kill_after);
    ASSERT_TRUE(child.killed) << "exit " << child.exit_status;
    const uint64_t acked = child.acks.empty() ? 0 : child.acks.back();

    log::TEST_Capture cap;
    auto db = open_state_db(path);
    ASSERT_TRUE(db.ok()) << db.error().display();
    auto all = load_file_metas(*db, kCrashRel);
    ASSERT_TRUE(all.ok());
    std::set<std::string> paths;
    for (const FileSyncMeta& m : *all) paths.insert(m.path);
    const bool migrated = *doc_exists(*db, file_meta_manifest_key(kCrashRel));
    // Without the manifest the legacy index is read; with it, the migration
    // carried every legacy record over.
    for (uint64_t i = 0; i < kLegacy; ++i) EXPECT_TRUE(paths.count("legacy/" + std::to_string(i))) << run;
    if (acked > 0) {
      EXPECT_TRUE(migrated) << run;
    }
    const uint64_t saved = paths.size() - kLegacy;
    EXPECT_GE(saved, acked * kPerBatch) << "run " << run;
    EXPECT_LE(saved, (acked + 1) * kPerBatch) << "run " << run;
    for (uint64_t n = 0; n < acked * kPerBatch; ++n) {
      EXPECT_TRUE(paths.count(record(n).path)) << "run " << run << " lost " << n;
    }
    EXPECT_TRUE(cap.matching("corrupt JSON").empty()) << run;
    EXPECT_TRUE(cap.matching("cannot be opened").empty()) << run;
    ASSERT_TRUE(shutdown_state_db(*db).ok());
  }
}

// Kills the first save (the migration, then the merge) at every write, sync
// and resize it makes to the database file. Whatever step it died at, the
// legacy records are all readable afterwards: through the older layout
// while no manifest is seen, through the buckets once one is.
TEST_F(FileMetadataCrashTest, FirstSaveKilledAtEveryStepKeepsTheLegacyRecords) {
  const auto seed = dir() / "seed.fenndb";
  constexpr uint64_t kMany = 300;  // enough legacy records for many buckets
  {
    StateDb db = *open_state_db(seed);
    records::FileMetaMap legacy;
    for (uint64_t i = 0; i < kMany; ++i) {
      const std::string p = "legacy/" + std::to_string(i);
      legacy[p] = record(i);
      legacy[p].path = p;
    }
    ASSERT_TRUE(store_doc(db, files_index_key(kCrashRel), records::files_index_to_json(legacy)).ok());
    ASSERT_TRUE(shutdown_state_db(db).ok());
  }
  auto sw = std::make_shared<fenndb::test::KillSwitch>();
  engine::EngineOptions options;
  options.open_file = [sw](const std::filesystem::path& p, const OpenOptions& o,
                           engine::EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    auto f = FENNDB_TRY(PosixFile::open(p, o));
    return std::unique_ptr<File>(new fenndb::test::KillFile(std::move(f), sw));
  };
  const std::vector<FileSyncMeta> fresh = {record(1), record(2), record(3)};
  const auto work = dir() / "work";
  auto prepare = [&] {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(seed, work / "state.fenndb");
  };
  // Count the steps of one save that is not stopped, and of the same save
  // once migrated: the difference is where the migration's commit ends.
  prepare();
  uint64_t steps = 0, merge_steps = 0;
  {
    StateDb db = *open_state_db(work / "state.fenndb", options);
    sw->arm(0);
    ASSERT_TRUE(save_file_metas(db, kCrashRel, fresh).ok());
    steps = sw->ops.load();
    sw->arm(0);
    ASSERT_TRUE(save_file_metas(db, kCrashRel, fresh).ok());
    merge_steps = sw->ops.load();
    sw->disarm();
  }
  ASSERT_GT(steps, merge_steps);
  const uint64_t migration_end = steps - merge_steps;
  // Every step in the long run; else every step around the end of the
  // migration's commits and about 20 spread over the rest.
  std::set<uint64_t> kill_steps;
  const uint64_t stride = fenndb::test::crash_long_mode() ? 1 : std::max<uint64_t>(1, steps / 20);
  for (uint64_t at = 1; at <= steps; at += stride) kill_steps.insert(at);
  for (uint64_t at = migration_end > 40 ? migration_end - 40 : 1; at <= std::min(steps, migration_end + 10); ++at) {
    kill_steps.insert(at);
  }
  for (uint64_t at : kill_steps) {
    prepare();
    fenndb::test::ChildRun child = fenndb::test::run_child(
        [&](fenndb::test::AckWriter& acks) {
          auto db = open_state_db(work / "state.fenndb", options);
          if (!db.ok()) return 3;
          sw->arm(at, at % 2 == 0);
          auto saved = save_file_metas(*db, kCrashRel, fresh);
          acks.ack(saved.ok() ? 1 : 2);
          return 0;
        },
        std::nullopt);
    // A save can take a few steps fewer than the measured one (work that
    // depends on timing); a child that finished its save is checked alike.
    if (!child.killed) {
      ASSERT_EQ(child.exit_status, 0) << "step " << at << " of " << steps;
      ASSERT_GE(at, steps - steps / 20) << "not killed at step " << at << " of " << steps;
    }
    auto db = open_state_db(work / "state.fenndb");
    ASSERT_TRUE(db.ok()) << db.error().display();
    auto all = load_file_metas(*db, kCrashRel);
    ASSERT_TRUE(all.ok()) << all.error().display();
    size_t legacy_found = 0;
    for (const FileSyncMeta& m : *all) legacy_found += m.path.starts_with("legacy/");
    EXPECT_EQ(legacy_found, kMany) << "step " << at << " of " << steps << ", migration ends at " << migration_end;
    ASSERT_TRUE(shutdown_state_db(*db).ok());
  }
}

}  // namespace
}  // namespace fenndb::client
