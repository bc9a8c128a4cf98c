// The state database under churn, through the client's own per-file
// metadata code (save_file_metas): N records of one relationship, then R
// rounds of E edits (records saved again with a new hash and size), in
// batches of 1,000. Four stores in one run:
//   kept       the state database never reopened, with compaction off (how
//              the log grows without it)
//   online     the state database never reopened, compacting while open:
//              compact_if_due after each batch, as the engine's timer tick
//              calls it every 100 ms
//   restarted  the state database closed and opened again after every tenth
//              round, so that the shutdown's compaction runs when it is due
//   sqlite     one table keyed by (relationship, path), WAL, synchronous=FULL
// Printed per tenth round: each file's size, and its ratio to the size after
// the first pass; for the restarted one also its size just before the
// restart. Counters: the last sizes and ratios, the largest ratio, the
// bytes each store wrote per edit (the growth of the state database's log is
// what it appended, plus the copies for the online one; SQLite's its
// growth), the online compactions (count, slowest, and the longest the
// tree's writers and every access waited), the slowest reopen and shutdown,
// the dead bytes each restart's shutdown measured, the indexed
// entries by type, and the time and result of one compaction forced at the
// end.
//
// FENNDB_BENCH_SMALL=1: 1,000 records and 10 rounds of 100 edits.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "client/file_metadata.h"
#include "client/state_db.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using client::StateDb;
using records::FileSyncMeta;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChurnRel = "6a1f0c2e-4b4d-4e5f-9a0b-1c2d3e4f5a6b";
constexpr size_t kChurnBatch = 1000;

FileSyncMeta churn_meta(size_t i, size_t version) {
  const std::string path = "projects/p" + std::to_string(i % 97) + "/src/file-" +
                           std::to_string(i) + ".txt";
  return FileSyncMeta{path, to_hex(key_of(i * 1000003 + version)), 1000 + i + version,
                      1784021400000 + static_cast<int64_t>(i + version * 60000),
                      records::SyncStatus::kSynced, 1784021405123 + static_cast<int64_t>(version)};
}

uint64_t file_bytes(const std::filesystem::path& p) {
  std::error_code ec;
  const uint64_t n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

class SqliteChurn {
 public:
  explicit SqliteChurn(const std::filesystem::path& path) : path_(path) {
    check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS file_meta (rel TEXT NOT NULL, path TEXT NOT NULL, "
         "content_hash TEXT NOT NULL, size INTEGER NOT NULL, modified_at INTEGER NOT NULL, "
         "sync_status TEXT NOT NULL, last_synced_at INTEGER NOT NULL, PRIMARY KEY (rel, path))");
    check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO file_meta VALUES (?, ?, ?, ?, ?, ?, ?)",
                             -1, &insert_, nullptr) == SQLITE_OK,
          "prepare");
  }
  ~SqliteChurn() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  SqliteChurn(const SqliteChurn&) = delete;
  SqliteChurn& operator=(const SqliteChurn&) = delete;

  void save(const std::vector<FileSyncMeta>& metas) {
    exec("BEGIN");
    for (const FileSyncMeta& m : metas) {
      sqlite3_bind_text(insert_, 1, kChurnRel.data(), static_cast<int>(kChurnRel.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, m.path.data(), static_cast<int>(m.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 3, m.content_hash.data(), static_cast<int>(m.content_hash.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(m.size));
      sqlite3_bind_int64(insert_, 5, m.modified_at);
      sqlite3_bind_text(insert_, 6, "synced", 6, SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 7, m.last_synced_at);
      check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }
  // The database and its WAL, as they lie on disk.
  uint64_t bytes() const {
    return file_bytes(path_) + file_bytes(path_.string() + "-wal");
  }

 private:
  void exec(const char* sql) {
    check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// What the online store's compactions did, and what it appended.
struct OnlineCompactions {
  uint64_t count = 0;
  uint64_t written = 0;         // the copies' bytes
  uint64_t appended = 0;        // the saves' growth of the file
  double slowest_s = 0;         // the tree's writers wait that long
  double slowest_swap_s = 0;    // every read and write waits that long
  double total_s = 0;
};

// Saves `metas` in batches; with `online`, each batch is followed by the
// compaction the timer tick would run.
void save_all(const StateDb& db, const std::filesystem::path& path,
              const std::vector<FileSyncMeta>& metas, OnlineCompactions* online = nullptr) {
  for (size_t i = 0; i < metas.size(); i += kChurnBatch) {
    const size_t n = std::min(kChurnBatch, metas.size() - i);
    const uint64_t before = file_bytes(path);
    check(client::save_file_metas(db, kChurnRel, std::span(metas).subspan(i, n)).ok(),
          "save_file_metas");
    if (online == nullptr) continue;
    online->appended += file_bytes(path) - std::min(before, file_bytes(path));
    auto run = db.engine().compact_if_due();
    check(run.ok(), "compact_if_due");
    if (!run->compacted) continue;
    ++online->count;
    online->written += run->file_bytes_after;
    online->slowest_s = std::max(online->slowest_s, run->seconds);
    online->slowest_swap_s = std::max(online->slowest_swap_s, run->swap_seconds);
    online->total_s += run->seconds;
  }
}

void BM_StateDbChurnVsSqlite(benchmark::State& state) {
  log::set_filter("warn");
  const size_t files = static_cast<size_t>(size(10000, 1000));
  const size_t rounds = static_cast<size_t>(size(100, 10));
  const size_t edits = static_cast<size_t>(size(1000, 100));
  std::vector<FileSyncMeta> first;
  for (size_t i = 0; i < files; ++i) first.push_back(churn_meta(i, 0));

  double worst_kept = 0, worst_restarted = 0, worst_sqlite = 0, slowest_open_s = 0;
  double slowest_close_s = 0, worst_peak = 0;
  double kept_per_edit = 0, restarted_per_edit = 0, sqlite_per_edit = 0;
  double last_kept = 0, last_restarted = 0, last_sqlite = 0, dead_mb = 0;
  double forced_s = 0, forced_mb = 0;
  double worst_online = 0, last_online = 0, online_per_edit = 0, online_appended_per_edit = 0;
  OnlineCompactions compactions;
  for (auto _ : state) {
    TempDir tmp;
    const auto kept_path = tmp.dir / "kept.fenndb";
    const auto online_path = tmp.dir / "online.fenndb";
    const auto restarted_path = tmp.dir / "restarted.fenndb";
    // The kept file never compacts: how the log grows without it.
    engine::EngineOptions never;
    never.compaction.enabled = false;
    auto kept_open = client::open_state_db(kept_path, never);
    auto restarted_open = client::open_state_db(restarted_path);
    auto online_open = client::open_state_db(online_path);
    check(kept_open.ok() && restarted_open.ok() && online_open.ok(), "open_state_db");
    std::optional<StateDb> kept(std::move(*kept_open));
    std::optional<StateDb> online(std::move(*online_open));
    std::optional<StateDb> restarted(std::move(*restarted_open));
    SqliteChurn sqlite(tmp.dir / "state.sqlite");

    const auto started = Clock::now();
    save_all(*kept, kept_path, first);
    save_all(*online, online_path, first, &compactions);
    save_all(*restarted, restarted_path, first);
    sqlite.save(first);
    const double base_kept = static_cast<double>(file_bytes(kept_path));
    const double base_online = static_cast<double>(file_bytes(online_path));
    const double base_restarted = static_cast<double>(file_bytes(restarted_path));
    const double base_sqlite = static_cast<double>(sqlite.bytes());
    std::printf("state churn: %zu files, %zu rounds of %zu edits\n", files, rounds, edits);
    std::printf("  round  kept_MB (x)      online_MB (x)    restarted_MB (x)  sqlite_MB (x)\n");
    std::printf("  %5d  %7.2f (1.00)   %7.2f (1.00)   %7.2f (1.00)    %7.2f (1.00)\n", 0,
                base_kept / 1e6, base_online / 1e6, base_restarted / 1e6, base_sqlite / 1e6);
    uint64_t kept_appended = 0, restarted_appended = 0;
    compactions = OnlineCompactions{};  // the churn's, not the first pass's
    for (size_t r = 1; r <= rounds; ++r) {
      std::vector<FileSyncMeta> batch;
      for (size_t k = 0; k < edits; ++k) {
        const size_t i = ((r - 1) * edits + k) * 7919 % files;
        batch.push_back(churn_meta(i, r));
      }
      const uint64_t k0 = file_bytes(kept_path), r0 = file_bytes(restarted_path);
      save_all(*kept, kept_path, batch);
      save_all(*online, online_path, batch, &compactions);
      save_all(*restarted, restarted_path, batch);
      sqlite.save(batch);
      kept_appended += file_bytes(kept_path) - std::min(k0, file_bytes(kept_path));
      restarted_appended += file_bytes(restarted_path) - std::min(r0, file_bytes(restarted_path));
      if (r % 10 != 0 && r != rounds) continue;
      // A restart: the shutdown compacts when enough of the log is dead
      // (it sets the counter to what it measured).
      const double peak = static_cast<double>(file_bytes(restarted_path));
      worst_peak = std::max(worst_peak, peak / base_restarted);
      const auto closing = Clock::now();
      check(client::shutdown_state_db(*restarted).ok(), "shutdown_state_db");
      slowest_close_s = std::max(slowest_close_s, seconds_since(closing));
      dead_mb = static_cast<double>(
                    restarted->engine().counters()->get(engine::Counter::kDeadBytes)) / 1e6;
      restarted.reset();
      const auto opening = Clock::now();
      auto again = client::open_state_db(restarted_path);
      slowest_open_s = std::max(slowest_open_s, seconds_since(opening));
      check(again.ok(), "reopen");
      restarted.emplace(std::move(*again));
      last_kept = static_cast<double>(file_bytes(kept_path));
      last_online = static_cast<double>(file_bytes(online_path));
      worst_online = std::max(worst_online, last_online / base_online);
      last_restarted = static_cast<double>(file_bytes(restarted_path));
      last_sqlite = static_cast<double>(sqlite.bytes());
      worst_kept = std::max(worst_kept, last_kept / base_kept);
      worst_restarted = std::max(worst_restarted, last_restarted / base_restarted);
      worst_sqlite = std::max(worst_sqlite, last_sqlite / base_sqlite);
      std::printf("  %5zu  %7.2f (%4.2f)   %7.2f (%4.2f)   %7.2f (%4.2f)    %7.2f (%4.2f)   "
                  "before the restart %.2f MB (%4.2f), dead %.2f MB\n",
                  r, last_kept / 1e6, last_kept / base_kept, last_online / 1e6,
                  last_online / base_online, last_restarted / 1e6,
                  last_restarted / base_restarted, last_sqlite / 1e6, last_sqlite / base_sqlite,
                  peak / 1e6, peak / base_restarted, dead_mb);
    }
    state.SetIterationTime(seconds_since(started));
    // What the never-reopened file's index names, by key-index type code.
    std::printf("  indexed entries of the kept file by type code:\n");
    for (uint8_t code : {0, 1, 2, 3, 4, 7, 9}) {
      auto listed = kept->engine().entries_by_type(code);
      if (!listed.ok() || listed->empty()) continue;
      uint64_t bytes = 0;
      for (const auto& [key, value] : *listed) bytes += key.size() + value.size() + 63;
      std::printf("    code %u: %zu entries, %.2f MB\n", code, listed->size(), bytes / 1e6);
    }
    const double total_edits = static_cast<double>(rounds * edits);
    kept_per_edit = static_cast<double>(kept_appended) / total_edits;
    online_appended_per_edit = static_cast<double>(compactions.appended) / total_edits;
    online_per_edit =
        static_cast<double>(compactions.appended + compactions.written) / total_edits;
    std::printf("  online: %llu compactions during the churn, slowest %.3f s (the tree's "
                "writers waited), longest swap %.4f s (every access waited), %.3f s in all\n",
                static_cast<unsigned long long>(compactions.count), compactions.slowest_s,
                compactions.slowest_swap_s, compactions.total_s);
    check(client::shutdown_state_db(*online).ok(), "shutdown online");
    online.reset();
    restarted_per_edit = static_cast<double>(restarted_appended) / total_edits;
    sqlite_per_edit = (last_sqlite - base_sqlite) / total_edits;
    check(client::shutdown_state_db(*kept).ok() && client::shutdown_state_db(*restarted).ok(),
          "shutdown");
    kept.reset();
    restarted.reset();
    // One compaction whatever the dead share: its time and what it leaves.
    engine::EngineOptions forced;
    forced.compaction = engine::CompactionPolicy{true, 1, 0};
    const uint64_t before_forced = file_bytes(kept_path);
    auto compacted = client::open_state_db(kept_path, forced);
    check(compacted.ok(), "open_state_db");
    const auto compacting = Clock::now();
    check(client::shutdown_state_db(*compacted).ok(), "shutdown compacting");
    forced_s = seconds_since(compacting);
    forced_mb = static_cast<double>(file_bytes(kept_path)) / 1e6;
    std::printf("  forced compaction of the kept file: %.2f MB -> %.2f MB in %.3f s\n",
                before_forced / 1e6, forced_mb, forced_s);
  }
  state.counters["forced_compaction_s"] = forced_s;
  state.counters["forced_compaction_MB"] = forced_mb;
  state.counters["kept_MB"] = last_kept / 1e6;
  state.counters["restarted_MB"] = last_restarted / 1e6;
  state.counters["sqlite_MB"] = last_sqlite / 1e6;
  state.counters["kept_max_x"] = worst_kept;
  state.counters["online_MB"] = last_online / 1e6;
  state.counters["online_max_x"] = worst_online;
  state.counters["online_B_per_edit"] = online_per_edit;
  state.counters["online_appended_B_per_edit"] = online_appended_per_edit;
  state.counters["online_compactions"] = static_cast<double>(compactions.count);
  state.counters["online_compaction_max_s"] = compactions.slowest_s;
  state.counters["online_swap_max_s"] = compactions.slowest_swap_s;
  state.counters["restarted_max_x"] = worst_restarted;
  state.counters["restarted_before_restart_max_x"] = worst_peak;
  state.counters["sqlite_max_x"] = worst_sqlite;
  state.counters["kept_B_per_edit"] = kept_per_edit;
  state.counters["restarted_B_per_edit"] = restarted_per_edit;
  state.counters["sqlite_growth_B_per_edit"] = sqlite_per_edit;
  state.counters["slowest_open_s"] = slowest_open_s;
  state.counters["slowest_close_s"] = slowest_close_s;
  state.counters["restarted_vs_sqlite_MB"] = last_restarted / last_sqlite;
}
BENCHMARK(BM_StateDbChurnVsSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fenndb::bench
