// The engine's reads beside SQLite (WAL, synchronous=FULL) on one saved
// file each: 100,000 records of 215 bytes saved in transactions of 1,000,
// then load all (entries_by_type) and 10,000 random lookups (get_entry),
// each repeated and the best round kept, so that a busy machine disturbs the
// ratio less than in the whole-workload benchmark. Both sides check every
// value they read against the one saved, so each lookup loop does the same
// work around its store. Ratios above 1: the engine is faster.
//
// FENNDB_BENCH_SMALL=1: 2,000 records, 500 lookups, one round.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine_bench_util.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::EntryType;
using engine::StorageEngine;
using Clock = std::chrono::steady_clock;


// Best times so far in seconds, for one store. Both fields start at 1e9 so that the first round's
// time replaces them through std::min.
struct ReadFigures {
  double load_s = 1e9, lookup_s = 1e9;
};

// One SQLite connection with its statements compiled once and reused, so a lookup pays for binding
// and stepping but not for parsing SQL. Each method resets its statement before returning, which
// leaves it ready for the next bind.
class SqliteKv {
 public:
  explicit SqliteKv(const std::filesystem::path& path) {
    check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID keeps the value in the primary key's own tree, so a lookup by key descends one
    // tree instead of an index and then a table. The table must exist before the statements below
    // are prepared against it.
    exec("CREATE TABLE kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID");
    check(sqlite3_prepare_v2(db_, "INSERT INTO kv VALUES (?, ?)", -1, &insert_, nullptr) == SQLITE_OK, "prepare");
    check(sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key = ?", -1, &get_, nullptr) == SQLITE_OK, "prepare");
    check(sqlite3_prepare_v2(db_, "SELECT key, value FROM kv", -1, &all_, nullptr) == SQLITE_OK, "prepare");
  }
  // Statements are finalized before the connection closes, because sqlite3_close refuses with
  // SQLITE_BUSY while any remain. Finalizing a null statement does nothing.
  ~SqliteKv() {
    for (sqlite3_stmt* s : {insert_, get_, all_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // A copy would share the raw handles and finalize and close them a second time.
  SqliteKv(const SqliteKv&) = delete;
  SqliteKv& operator=(const SqliteKv&) = delete;

  // Inserts the rows [from, to) in one transaction, so the commit's sync is paid once per batch
  // and not once per row. A key already in the table makes the step return something other than
  // SQLITE_DONE.
  void save(const std::vector<Bytes>& keys, const std::vector<Bytes>& values, size_t from, size_t to) {
    exec("BEGIN");
    for (size_t i = from; i < to; ++i) {
      bind(insert_, 1, keys[i]);
      bind(insert_, 2, values[i]);
      check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }
  // Every row, kept in memory as entries_by_type keeps its entries (a loop
  // that dropped each row would reuse one allocation throughout).
  std::vector<std::pair<Bytes, Bytes>> load_all() {
    std::vector<std::pair<Bytes, Bytes>> rows;
    while (sqlite3_step(all_) == SQLITE_ROW) rows.emplace_back(column(all_, 0), column(all_, 1));
    // Rewinds the SELECT so that the next round reads from the first row again, and ends the read
    // it held open.
    sqlite3_reset(all_);
    return rows;
  }
  // The value stored under `key`, or none.
  std::optional<Bytes> get(const Bytes& key) {
    bind(get_, 1, key);
    std::optional<Bytes> found;
    // The blob is copied out before the reset, since SQLite's pointer is valid only until the
    // statement is stepped or reset.
    if (sqlite3_step(get_) == SQLITE_ROW) found = column(get_, 0);
    sqlite3_reset(get_);
    return found;
  }

 private:
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  // Parameter numbers start at 1. SQLITE_STATIC makes SQLite keep the pointer without copying, so
  // `b` must stay alive and unchanged until the statement has been stepped.
  static void bind(sqlite3_stmt* s, int i, const Bytes& b) {
    sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  // Column numbers start at 0, unlike parameters. An empty blob comes back as a null pointer with
  // length 0, which gives empty Bytes.
  static Bytes column(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
    return Bytes(p, p + sqlite3_column_bytes(s, i));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* all_ = nullptr;
};

void BM_EngineReadsVsSqlite(benchmark::State& state) {
  log::set_filter("error");
  const size_t n = static_cast<size_t>(size(100000, 2000));
  const size_t n_lookups = static_cast<size_t>(size(10000, 500));
  const int rounds = static_cast<int>(size(5, 1));
  std::vector<Bytes> keys, values;
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(key_of(i));
    const std::string v = xorshift_bytes(i, kValueBytes);
    values.emplace_back(v.begin(), v.end());
  }
  // The fixed seed gives the same picks in every run, and both stores look up the same sequence. A
  // record may be picked more than once.
  std::mt19937_64 rng(11);
  std::vector<size_t> picks(n_lookups);
  for (size_t& p : picks) p = rng() % n;

  ReadFigures ours, theirs;
  for (auto _ : state) {
    // Declared before the engine and the SQLite handle, so the directory is removed after both
    // have been destroyed.
    TempDir tmp;
    auto created = StorageEngine::create(tmp.dir / "reads.fenndb");
    check(created.ok(), "create_engine");
    std::shared_ptr<StorageEngine> e = std::move(*created);
    SqliteKv db(tmp.dir / "reads.sqlite");
    for (size_t i = 0; i < n; i += kTx) {
      auto tx = e->begin_transaction();
      check(tx.ok(), "begin_transaction");
      for (size_t j = i; j < std::min(n, i + kTx); ++j) {
        check(e->store_entry(EntryType::FileRecord, keys[j], values[j]).ok(), "store_entry");
      }
      check(tx->commit().ok(), "commit");
      db.save(keys, values, i, std::min(n, i + kTx));
    }
    const auto started = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      auto all = e->entries_by_type(engine::kv_type_code(EntryType::FileRecord));
      // The time is taken before the size check, so the check is not counted. `all` and `rows`
      // live to the end of the round, which keeps freeing them out of the timed steps too.
      ours.load_s = std::min(ours.load_s, seconds_since(start));
      check(all.ok() && all->size() == n, "entries_by_type");
      start = Clock::now();
      const auto rows = db.load_all();
      theirs.load_s = std::min(theirs.load_s, seconds_since(start));
      check(rows.size() == n, "sqlite load");

      start = Clock::now();
      for (size_t p : picks) {
        auto got = e->get_entry(keys[p]);
        check(got.ok() && got->has_value() && (*got)->value == values[p], "get_entry");
      }
      ours.lookup_s = std::min(ours.lookup_s, seconds_since(start));
      start = Clock::now();
      for (size_t p : picks) {
        auto got = db.get(keys[p]);
        check(got && *got == values[p], "sqlite get");
      }
      theirs.lookup_s = std::min(theirs.lookup_s, seconds_since(start));
    }
    // Covers the read rounds of both stores together, without the saving above. The comparison
    // itself rests on the best times, not on this figure.
    state.SetIterationTime(seconds_since(started));
    check(e->shutdown().ok(), "shutdown");
  }
  const double dn = static_cast<double>(n), dl = static_cast<double>(n_lookups);
  std::printf("\nengine reads: %zu records of %zu bytes, best of %d rounds\n", n, kValueBytes, rounds);
  std::printf("%-34s %14s %14s %8s\n", "step", "engine", "sqlite", "ratio");
  // Prints one line and stores the same numbers as counters: key "load" gives load_per_s,
  // sqlite_load_per_s and load_ratio.
  auto row = [&](const char* step, const char* key, double ours_rate, double theirs_rate) {
    const double ratio = ours_rate / theirs_rate;
    std::printf("%-34s %14.0f %14.0f %8.3f\n", step, ours_rate, theirs_rate, ratio);
    state.counters[std::string(key) + "_per_s"] = ours_rate;
    state.counters[std::string("sqlite_") + key + "_per_s"] = theirs_rate;
    state.counters[std::string(key) + "_ratio"] = ratio;
  };
  // Times become rates here: 100,000 records in 0.05 s are 2,000,000 per second, and against 0.1 s
  // for SQLite the ratio is 2.
  row("load all (entries_by_type), /s", "load", dn / ours.load_s, dn / theirs.load_s);
  row("random lookups (get_entry), /s", "lookup", dl / ours.lookup_s, dl / theirs.lookup_s);
  std::printf("\n");
}
BENCHMARK(BM_EngineReadsVsSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
