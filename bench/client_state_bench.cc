// The client's per-file metadata workload on its state database against
// SQLite, in one run: save N FileSyncMeta records of one relationship in
// batches of 1,000, load them all, look 10,000 of them up at random, then
// close and reopen the database (and look one record up).
//
// The state database side goes through the client's own code
// (save_file_metas, load_file_metas, get_file_meta, open_state_db). SQLite
// holds one table keyed by (relationship, path) in WAL mode with
// synchronous=FULL, one transaction per batch, as the engine makes each
// batch durable. Each step's counters give both times in seconds and the
// ratio state db / SQLite (below 1: the state database is faster).
//
// FENNDB_BENCH_SMALL=1: 2,000 records and 500 lookups.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "client/file_metadata.h"
#include "client/state_db.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using client::StateDb;
using records::FileSyncMeta;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRel = "3f6c1a2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b";
constexpr size_t kBatch = 1000;

// Every field of record i is derived from i, so both databases get the same data in every run. For
// i = 100 the path is projects/p3/src/file-100.txt (100 % 97 = 3), the size 1100 and the
// modification time 1784021400100. The index in the file name keeps paths unique, which the load
// checks rely on: a repeated path would replace a row and lower the count.
std::vector<FileSyncMeta> workload(size_t n) {
  std::vector<FileSyncMeta> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string path = "projects/p" + std::to_string(i % 97) + "/src/file-" + std::to_string(i) + ".txt";
    out.push_back(FileSyncMeta{path, to_hex(key_of(i)), 1000 + i, 1784021400000 + static_cast<int64_t>(i),
                               records::SyncStatus::kSynced, 1784021405123});
  }
  return out;
}

// The fixed seed gives the same picks in each run, and both databases are asked for the same ones.
// Picks may repeat. n must not be zero because of the modulo, and count must be at least 1 because
// the reopen steps read picks[0].
std::vector<size_t> lookups(size_t n, size_t count) {
  std::mt19937_64 rng(42);
  std::vector<size_t> out(count);
  for (size_t& i : out) i = rng() % n;
  return out;
}

// --- SQLite ------------------------------------------------------------------

class SqliteMeta {
 public:
  // Also runs on a file that already holds the table, in the reopen step, hence IF NOT EXISTS. The
  // table has to be there before the statements are prepared, since SQLite resolves table and
  // column names at that point.
  explicit SqliteMeta(const std::filesystem::path& path) {
    check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    // Unlike the WAL mode, which the file remembers, this setting belongs to the connection and
    // has to be made at each open.
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS file_meta (rel TEXT NOT NULL, path TEXT NOT NULL, "
         "content_hash TEXT NOT NULL, size INTEGER NOT NULL, modified_at INTEGER NOT NULL, "
         "sync_status TEXT NOT NULL, last_synced_at INTEGER NOT NULL, PRIMARY KEY (rel, path))");
    prepare("INSERT OR REPLACE INTO file_meta VALUES (?, ?, ?, ?, ?, ?, ?)", &insert_);
    prepare("SELECT path, content_hash, size, modified_at, sync_status, last_synced_at "
            "FROM file_meta WHERE rel = ?",
            &load_);
    prepare("SELECT path, content_hash, size, modified_at, sync_status, last_synced_at "
            "FROM file_meta WHERE rel = ? AND path = ?",
            &get_);
  }
  ~SqliteMeta() {
    // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any is
    // left. Finalizing a null statement does nothing.
    sqlite3_finalize(insert_);
    sqlite3_finalize(load_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  // A copy would finalize the same statements and close the same connection twice.
  SqliteMeta(const SqliteMeta&) = delete;
  SqliteMeta& operator=(const SqliteMeta&) = delete;

  void save(std::span<const FileSyncMeta> metas) {
    exec("BEGIN");
    for (const FileSyncMeta& m : metas) {
      bind_text(insert_, 1, kRel);
      bind_text(insert_, 2, m.path);
      bind_text(insert_, 3, m.content_hash);
      sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(m.size));
      sqlite3_bind_int64(insert_, 5, m.modified_at);
      // A constant is enough because workload() marks every record kSynced; row() likewise fills
      // in the status without reading its column.
      bind_text(insert_, 6, "synced");
      sqlite3_bind_int64(insert_, 7, m.last_synced_at);
      check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
      // A statement that has been stepped must be reset before it takes new bindings for the next
      // record.
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }

  std::vector<FileSyncMeta> load_all() {
    std::vector<FileSyncMeta> out;
    bind_text(load_, 1, kRel);
    while (sqlite3_step(load_) == SQLITE_ROW) out.push_back(row(load_));
    // Ends the read, so the statement can be bound again and holds no snapshot of the WAL open.
    sqlite3_reset(load_);
    return out;
  }

  // The two bound columns are the whole primary key, so at most one row matches and one step is
  // enough. An unknown path gives nullopt.
  std::optional<FileSyncMeta> get(std::string_view path) {
    bind_text(get_, 1, kRel);
    bind_text(get_, 2, path);
    std::optional<FileSyncMeta> out;
    if (sqlite3_step(get_) == SQLITE_ROW) out = row(get_);
    sqlite3_reset(get_);
    return out;
  }

 private:
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    check(sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK, sql);
  }
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text must outlive the
  // step that uses it. Parameters count from 1, while the result columns in row() count from 0.
  static void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  // Copies the bytes, because SQLite's pointer is valid only until the next step or reset.
  static std::string text(sqlite3_stmt* s, int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                       static_cast<size_t>(sqlite3_column_bytes(s, i)));
  }
  // Relies on both SELECTs listing their columns in the same order.
  static FileSyncMeta row(sqlite3_stmt* s) {
    return FileSyncMeta{text(s, 0), text(s, 1), static_cast<uint64_t>(sqlite3_column_int64(s, 2)),
                        sqlite3_column_int64(s, 3), records::SyncStatus::kSynced, sqlite3_column_int64(s, 5)};
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

// --- the workload ------------------------------------------------------------

struct StepTimes {
  double save = 0, load = 0, lookup = 0, reopen = 0;
};

StepTimes run_state_db(const std::filesystem::path& path, const std::vector<FileSyncMeta>& metas,
                       const std::vector<size_t>& picks) {
  StepTimes t;
  auto opened = client::open_state_db(path);
  check(opened.ok(), "open_state_db");
  // Held in an optional so that it can be destroyed before the same path is opened again.
  std::optional<StateDb> db(std::move(*opened));
  auto start = Clock::now();
  for (size_t i = 0; i < metas.size(); i += kBatch) {
    // The last batch takes what is left: 2,500 records would go as 1,000, 1,000 and 500.
    const size_t n = std::min(kBatch, metas.size() - i);
    check(client::save_file_metas(*db, kRel, std::span(metas).subspan(i, n)).ok(), "save_file_metas");
  }
  t.save = seconds_since(start);
  start = Clock::now();
  auto all = client::load_file_metas(*db, kRel);
  t.load = seconds_since(start);
  // Checked after the clock is read, so only the load is timed.
  check(all.ok() && all->size() == metas.size(), "load_file_metas");
  start = Clock::now();
  for (size_t i : picks) {
    auto found = client::get_file_meta(*db, kRel, metas[i].path);
    check(found.ok() && found->has_value(), "get_file_meta");
    // Keeps the compiler from dropping a result that is otherwise unused.
    benchmark::DoNotOptimize(found);
  }
  t.lookup = seconds_since(start);
  // The reopen time covers the shutdown, the open and a first lookup, so work put off until close
  // or first read is counted too.
  start = Clock::now();
  check(client::shutdown_state_db(*db).ok(), "shutdown_state_db");
  db.reset();
  auto again = client::open_state_db(path);
  check(again.ok(), "reopen");
  auto one = client::get_file_meta(*again, kRel, metas[picks[0]].path);
  t.reopen = seconds_since(start);
  check(one.ok() && one->has_value(), "lookup after reopen");
  return t;
}

StepTimes run_sqlite(const std::filesystem::path& path, const std::vector<FileSyncMeta>& metas,
                     const std::vector<size_t>& picks) {
  StepTimes t;
  auto db = std::make_unique<SqliteMeta>(path);
  auto start = Clock::now();
  for (size_t i = 0; i < metas.size(); i += kBatch) {
    db->save(std::span(metas).subspan(i, std::min(kBatch, metas.size() - i)));
  }
  t.save = seconds_since(start);
  start = Clock::now();
  auto all = db->load_all();
  t.load = seconds_since(start);
  check(all.size() == metas.size(), "sqlite load");
  start = Clock::now();
  for (size_t i : picks) {
    auto found = db->get(metas[i].path);
    check(found.has_value(), "sqlite get");
    benchmark::DoNotOptimize(found);
  }
  t.lookup = seconds_since(start);
  start = Clock::now();
  // Closes the old connection first; assigning the new object directly would open the second while
  // the first was still alive. As the last connection to the file, its close also checkpoints the
  // WAL, within the timed span.
  db.reset();
  db = std::make_unique<SqliteMeta>(path);
  auto one = db->get(metas[picks[0]].path);
  t.reopen = seconds_since(start);
  check(one.has_value(), "sqlite lookup after reopen");
  return t;
}

void BM_FileMetaWorkloadVsSqlite(benchmark::State& state) {
  log::set_filter("warn");
  const size_t n = static_cast<size_t>(size(100000, 2000));
  const std::vector<FileSyncMeta> metas = workload(n);
  const std::vector<size_t> picks = lookups(n, static_cast<size_t>(size(10000, 500)));
  StepTimes ours, theirs;
  for (auto _ : state) {
    TempDir tmp;
    const auto started = Clock::now();
    ours = run_state_db(tmp.dir / "state.fenndb", metas, picks);
    // The benchmark's own time is the state database run alone, its first open included; SQLite's
    // figures appear only in the counters.
    state.SetIterationTime(seconds_since(started));
    theirs = run_sqlite(tmp.dir / "state.sqlite", metas, picks);
  }
  // For "save" with a = 0.5 and b = 2 this sets save_s to 0.5, sqlite_save_s to 2 and
  // save_vs_sqlite to 0.25.
  auto report = [&](const char* step, double a, double b) {
    state.counters[std::string(step) + "_s"] = a;
    state.counters[std::string("sqlite_") + step + "_s"] = b;
    state.counters[std::string(step) + "_vs_sqlite"] = a / b;
  };
  report("save", ours.save, theirs.save);
  report("load", ours.load, theirs.load);
  report("lookup", ours.lookup, theirs.lookup);
  report("reopen", ours.reopen, theirs.reopen);
  state.counters["records"] = static_cast<double>(n);
}
// UseManualTime makes the reported time the one given to SetIterationTime. With more iterations
// the counters would show just the last, as each overwrites the step times.
BENCHMARK(BM_FileMetaWorkloadVsSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
