// The storage engine against SQLite on the same workload: small values
// (32-byte keys, 64-byte values) stored one per transaction and in
// transactions of 100 and 1,000, then read back one by one.
//
// Both sides make every commit durable: the engine's commit syncs the log,
// the hot tail and the header; SQLite runs in WAL mode with
// synchronous=FULL, one transaction per batch. The time reported is the
// engine's; the counters show SQLite's time and the ratio engine / SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/storage_engine.h"
#include "platform/blake3.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::BatchEntry;
using engine::EntryType;
using engine::StorageEngine;
using Clock = std::chrono::steady_clock;

// Both stores write this one value. It has namespace lifetime, which lets SqliteStore bind it by
// pointer without a copy.
const Bytes kValue(64, 'v');

// --- the engine --------------------------------------------------------------

std::shared_ptr<StorageEngine> new_engine(const std::filesystem::path& path) {
  // The store benchmark calls this with the same path in each iteration, so the previous database
  // is deleted first. remove() on a path that does not exist is not an error, which covers the
  // first call.
  std::filesystem::remove(path);
  auto e = StorageEngine::create(path);
  check(e.ok(), "create_engine");
  return std::move(*e);
}

// Splits the keys into runs of batch and commits once per run: 1,000 keys with batch 100 give 10
// commits. The last run may be short, so 20 keys with batch 1,000 make one transaction of 20.
// batch must be above zero or i would not advance.
void engine_store(StorageEngine& e, const std::vector<Bytes>& keys, size_t batch) {
  for (size_t i = 0; i < keys.size(); i += batch) {
    auto tx = e.begin_transaction();
    check(tx.ok(), "begin_transaction");
    // A single entry goes through store_entry, so the one-per-transaction case measures that path
    // without building a vector.
    if (batch == 1) {
      check(e.store_entry(EntryType::FileRecord, keys[i], kValue).ok(), "store_entry");
    } else {
      std::vector<BatchEntry> entries;
      entries.reserve(batch);
      for (size_t j = i; j < std::min(keys.size(), i + batch); ++j) {
        entries.push_back(BatchEntry::of(EntryType::FileRecord, keys[j], kValue));
      }
      // The whole run is handed over while tx is still open; the commit below then ends the
      // transaction.
      check(e.flush_batch(std::move(entries)).ok(), "flush_batch");
    }
    check(tx->commit().ok(), "commit");
  }
}

void engine_read(StorageEngine& e, const std::vector<Bytes>& keys) {
  for (const Bytes& k : keys) {
    auto r = e.get_entry(k);
    // ok() covers the lookup itself and has_value() covers the key being found, so a missing key
    // stops the run instead of counting as a fast read.
    check(r.ok() && r->has_value(), "get_entry");
    benchmark::DoNotOptimize(r);
  }
}

// --- SQLite --------------------------------------------------------------------

class SqliteStore {
 public:
  explicit SqliteStore(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    // In WAL mode SQLite keeps these two files beside the database, so they have to go with it for
    // the store to start empty.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID keeps each row inside the primary-key tree, so a lookup by key takes one tree
    // search instead of an index search followed by a table search.
    exec("CREATE TABLE kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID");
    // Preparing resolves table names, so both statements have to come after CREATE TABLE. They are
    // then reused for each row, which keeps SQL parsing out of the timed loops.
    check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &insert_,
                             nullptr) == SQLITE_OK,
          "prepare insert");
    check(sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key = ?", -1, &select_, nullptr) ==
              SQLITE_OK,
          "prepare select");
  }
  ~SqliteStore() {
    // Statements are finalized before the close because sqlite3_close refuses with SQLITE_BUSY
    // while any are outstanding.
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }

  void store(const std::vector<Bytes>& keys, size_t batch) {
    for (size_t i = 0; i < keys.size(); i += batch) {
      exec("BEGIN");
      for (size_t j = i; j < std::min(keys.size(), i + batch); ++j) {
        // SQLITE_STATIC tells SQLite not to copy the bytes, so the key and value must stay
        // unchanged until the step has run; both outlive this loop.
        sqlite3_bind_blob(insert_, 1, keys[j].data(), static_cast<int>(keys[j].size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 2, kValue.data(), static_cast<int>(kValue.size()),
                          SQLITE_STATIC);
        check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
        // A stepped statement has to be reset before it can be bound again for the next key.
        sqlite3_reset(insert_);
      }
      exec("COMMIT");
    }
  }

  void read(const std::vector<Bytes>& keys) {
    for (const Bytes& k : keys) {
      sqlite3_bind_blob(select_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      check(sqlite3_step(select_) == SQLITE_ROW, "select");
      // The column pointer is valid only until the statement is stepped or reset, so it is used
      // before the reset below.
      benchmark::DoNotOptimize(sqlite3_column_blob(select_, 0));
      sqlite3_reset(select_);
    }
  }

 private:
  void exec(const char* sql) {
    check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

std::vector<Bytes> keys(size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) out.push_back(key_of(i));
  return out;
}

void report_store(benchmark::State& state, double engine_s, double sqlite_s, size_t per_iteration) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["engine_us_per_entry"] = engine_s * 1e6 / (iterations * per_iteration);
  state.counters["sqlite_us_per_entry"] = sqlite_s * 1e6 / (iterations * per_iteration);
  state.counters["engine_vs_sqlite"] = engine_s / sqlite_s;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per_iteration));
}

// Stores n values in transactions of range(0) entries, into a fresh
// database each iteration.
void BM_StoreSmallValuesVsSqlite(benchmark::State& state) {
  log::set_filter("warn");
  TempDir tmp;
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<Bytes> ks = keys(static_cast<size_t>(size(1000, 20)));
  double engine_s = 0;
  double sqlite_s = 0;
  for (auto _ : state) {
    auto e = new_engine(tmp.dir / "state.fenndb");
    auto t = Clock::now();
    engine_store(*e, ks, batch);
    const double took = seconds_since(t);
    engine_s += took;
    // Gives up the engine before SQLite's turn and before the next iteration deletes its file,
    // outside both timed spans.
    e.reset();

    SqliteStore s(tmp.dir / "state.sqlite");
    t = Clock::now();
    s.store(ks, batch);
    sqlite_s += seconds_since(t);
    // Only the engine's span is reported, so creating the stores and SQLite's work do not count
    // towards the benchmark's time or its items per second.
    state.SetIterationTime(took);
  }
  report_store(state, engine_s, sqlite_s, ks.size());
}
BENCHMARK(BM_StoreSmallValuesVsSqlite)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reads every value of a database holding n of them, one get at a time.
void BM_ReadSmallValuesVsSqlite(benchmark::State& state) {
  log::set_filter("warn");
  TempDir tmp;
  const std::vector<Bytes> ks = keys(static_cast<size_t>(size(1000, 20)));
  auto e = new_engine(tmp.dir / "state.fenndb");
  // Loading takes one transaction per store and is not timed. Both stores then stay open, so later
  // iterations read from whatever the earlier ones left cached.
  engine_store(*e, ks, ks.size());
  SqliteStore s(tmp.dir / "state.sqlite");
  s.store(ks, ks.size());
  double engine_s = 0;
  double sqlite_s = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    engine_read(*e, ks);
    const double took = seconds_since(t);
    engine_s += took;
    t = Clock::now();
    s.read(ks);
    sqlite_s += seconds_since(t);
    state.SetIterationTime(took);
  }
  report_store(state, engine_s, sqlite_s, ks.size());
}
BENCHMARK(BM_ReadSmallValuesVsSqlite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenndb::bench
