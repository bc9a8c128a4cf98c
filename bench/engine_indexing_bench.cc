// Field indexing on the batch commit, beside SQLite (WAL, synchronous=FULL)
// in the same run: files of 1 KiB under /docs stored with batch_commit in
// batches of 1,000 into fresh engines
//
//   none     no indexes.json anywhere (the client's case: every state
//            write looks the configuration up and finds nothing)
//   indexed  "/" with glob "**" indexing "@size" u64 and "@path" trigram
//   failing  "/" with glob "**" and logging, one definition of an unknown
//            type: every file logs a line
//   size     "@size" u64 alone, then one flush of its index of one entry
//            per file (time, index file bytes, engine file growth)
//
// and into SQLite tables of path, size and data: plain, with an index on
// size, and with an index on size plus an FTS5 trigram table on path. Each
// row prints microseconds per stored file, SQLite's and the ratio engine /
// SQLite of throughput (above 1: the engine is faster); the counters carry
// the same figures. The buffer's memory per indexed file is its own
// estimate and the heap the size run keeps over the plain one.
//
// The trigram index inserts each entry with one shift of its sorted list,
// so its cost per file grows with the entries already indexed: it runs at
// a tenth of the files and at half of that, to show the growth.
//
// FENNDB_BENCH_SMALL=1: 2,000 files (trigram 200 and 100).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine_bench_util.h"
#include "engine/batch_commit.h"
#include "engine/directory_ops.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/index_buffer.h"
#include "engine/index_store.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::StorageEngine;
using Clock = std::chrono::steady_clock;

constexpr size_t kIndexBatch = 1000;

constexpr const char* kIndexed = R"({"glob": "**", "indexes": [
    {"name": "@size", "type": "u64"}, {"name": "@path", "type": "trigram"}]})";
constexpr const char* kFailing = R"({"glob": "**", "logging": true, "indexes": [
    {"name": "@size", "type": "xyz"}]})";
constexpr const char* kSizeOnly = R"({"glob": "**", "indexes": [{"name": "@size", "type": "u64"}]})";

std::vector<std::vector<engine::BatchFile>> batches_of(size_t n) {
  std::vector<std::vector<engine::BatchFile>> out;
  for (size_t at = 0; at < n; at += kIndexBatch) out.push_back(doc_files(at, std::min(kIndexBatch, n - at)));
  return out;
}

// Heap bytes in use.
int64_t heap_bytes() { return static_cast<int64_t>(mallinfo2().uordblks); }

struct EngineRun {
  double store_s = 0;
  uint64_t indexed_updates = 0;
  uint64_t flushes_during = 0;  // flushes the thresholds made while storing
  uint64_t estimated_bytes = 0;
  int64_t heap_growth = 0;  // heap bytes the batches left in use
  uint64_t entries = 0;
  double flush_s = 0;
  uint64_t flushed_files = 0;
  uint64_t index_file_bytes = 0;
  uint64_t engine_growth = 0;  // engine file bytes the flush added
  uint64_t log_bytes = 0;
};

// A fresh engine with `config` (none: no document) at "/", then every batch;
// with `flush`, one flush of the buffer afterwards.
EngineRun run_engine(const std::filesystem::path& dir, const char* config, size_t n, bool flush) {
  EngineRun r;
  const std::filesystem::path path = dir / "files.fenndb";
  auto created = StorageEngine::create(path);
  check(created.ok(), "create_engine");
  std::shared_ptr<StorageEngine> e = std::move(*created);
  const auto ctx = engine::RequestContext::system();
  check(engine::ensure_root_directory(*e, ctx).ok(), "ensure_root");
  if (config) {
    const std::string_view doc(config);
    check(engine::store_file(*e, ctx, engine::index_config_path("/"), as_bytes(doc), "application/json").ok(),
          "store indexes.json");
  }
  auto batches = batches_of(n);
  const int64_t heap_before = heap_bytes();
  const auto started = Clock::now();
  for (auto& b : batches) check(engine::batch_commit(*e, ctx, std::move(b)).ok(), "batch_commit");
  r.store_s = seconds_since(started);
  r.heap_growth = heap_bytes() - heap_before;
  const engine::IndexBufferStats stats = engine::index_buffer_stats(*e);
  r.indexed_updates = stats.total_mutations;
  r.flushes_during = stats.flush_count;
  r.estimated_bytes = stats.estimated_bytes;
  r.entries = stats.total_entries;
  if (flush) {
    const uint64_t file_before = std::filesystem::file_size(path);
    const auto began = Clock::now();
    auto written = engine::flush_index_buffer(*e);
    r.flush_s = seconds_since(began);
    check(written.ok(), "flush_index_buffer");
    r.flushed_files = *written;
    r.engine_growth = std::filesystem::file_size(path) - file_before;
    for (const engine::IndexSummary& s : stats.largest_indexes) {
      auto data = engine::read_file_to_bytes(*e, engine::index_file_path(s.key));
      check(data.ok(), "read index file");
      r.index_file_bytes += data->size();
    }
  }
  if (auto log = engine::read_file_to_bytes(*e, "/.fenndb-logs/system/indexing.log"); log.ok()) {
    r.log_bytes = log->size();
  }
  check(e->shutdown().ok(), "shutdown");
  return r;
}

// --- SQLite ------------------------------------------------------------------------

enum class SqliteIndexes { kNone, kSize, kSizeAndTrigram };

double run_sqlite(const std::filesystem::path& dir, SqliteIndexes indexes, size_t n) {
  const std::filesystem::path path = dir / "files.sqlite";
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
  auto exec = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, data BLOB NOT NULL)");
  if (indexes != SqliteIndexes::kNone) exec("CREATE INDEX files_size ON files (size)");
  const bool fts = indexes == SqliteIndexes::kSizeAndTrigram;
  if (fts) exec("CREATE VIRTUAL TABLE paths USING fts5(path, tokenize = 'trigram')");
  sqlite3_stmt* row = nullptr;
  sqlite3_stmt* trigram = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO files VALUES (?, ?, ?)", -1, &row, nullptr) == SQLITE_OK,
        "prepare");
  if (fts) {
    check(sqlite3_prepare_v2(db, "INSERT INTO paths (path) VALUES (?)", -1, &trigram, nullptr) == SQLITE_OK,
          "prepare fts");
  }
  auto batches = batches_of(n);
  const auto started = Clock::now();
  for (const auto& b : batches) {
    exec("BEGIN");
    for (const engine::BatchFile& f : b) {
      sqlite3_bind_text(row, 1, f.path.data(), static_cast<int>(f.path.size()), SQLITE_STATIC);
      sqlite3_bind_int64(row, 2, static_cast<sqlite3_int64>(f.data.size()));
      sqlite3_bind_blob(row, 3, f.data.data(), static_cast<int>(f.data.size()), SQLITE_STATIC);
      check(sqlite3_step(row) == SQLITE_DONE, "insert");
      sqlite3_reset(row);
      if (trigram) {
        sqlite3_bind_text(trigram, 1, f.path.data(), static_cast<int>(f.path.size()), SQLITE_STATIC);
        check(sqlite3_step(trigram) == SQLITE_DONE, "insert fts");
        sqlite3_reset(trigram);
      }
    }
    exec("COMMIT");
  }
  const double s = seconds_since(started);
  sqlite3_finalize(row);
  sqlite3_finalize(trigram);
  sqlite3_close(db);
  return s;
}

void BM_EngineIndexingVsSqlite(benchmark::State& state) {
  log::set_filter("error");
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t n_trigram = std::max<size_t>(kIndexBatch / 5, n / 10);
  const size_t n_trigram_half = n_trigram / 2;
  EngineRun none, indexed, indexed_half, failing, size_only;
  double sq_none = 0, sq_size = 0, sq_trigram = 0, sq_trigram_half = 0;
  auto engine_run = [](const char* config, size_t files, bool flush) {
    TempDir t;
    return run_engine(t.dir, config, files, flush);
  };
  auto sqlite_run = [](SqliteIndexes indexes, size_t files) {
    TempDir t;
    return run_sqlite(t.dir, indexes, files);
  };
  for (auto _ : state) {
    (void)engine_run(nullptr, std::min(n, 10 * kIndexBatch), false);  // warms the allocator and the file system
    const auto started = Clock::now();
    none = engine_run(nullptr, n, false);
    size_only = engine_run(kSizeOnly, n, true);
    failing = engine_run(kFailing, n, false);
    indexed_half = engine_run(kIndexed, n_trigram_half, true);
    indexed = engine_run(kIndexed, n_trigram, true);
    state.SetIterationTime(seconds_since(started));
    sq_none = sqlite_run(SqliteIndexes::kNone, n);
    sq_size = sqlite_run(SqliteIndexes::kSize, n);
    sq_trigram_half = sqlite_run(SqliteIndexes::kSizeAndTrigram, n_trigram_half);
    sq_trigram = sqlite_run(SqliteIndexes::kSizeAndTrigram, n_trigram);
  }
  check(size_only.entries == n, "one @size entry per file");
  std::printf("\nengine field indexing: %zu files of %zu bytes in batches of %zu\n", n, kDocBytes, kIndexBatch);
  std::printf("%-50s %10s %10s %8s\n", "stored file, us", "engine", "sqlite", "ratio");
  auto row = [&](const std::string& what, const std::string& key, double ours_s, size_t files, double theirs_s) {
    const double us = ours_s * 1e6 / static_cast<double>(files);
    const double sq_us = theirs_s * 1e6 / static_cast<double>(files);
    const double ratio = us > 0 ? sq_us / us : 0;
    std::printf("%-50s %10.2f %10.2f %8.3f\n", what.c_str(), us, sq_us, ratio);
    state.counters[key + "_us_per_file"] = us;
    state.counters["sqlite_" + key + "_us_per_file"] = sq_us;
    state.counters[key + "_ratio"] = ratio;
  };
  row("no indexes.json (sqlite: no index)", "none", none.store_s, n, sq_none);
  row("@size u64 (sqlite: index on size)", "size", size_only.store_s, n, sq_size);
  row("one failing definition logged (sqlite: no index)", "failing", failing.store_s, n, sq_none);
  row("@size + @path trigram, " + std::to_string(n_trigram_half) + " files (sqlite: + FTS5)", "indexed_half",
      indexed_half.store_s, n_trigram_half, sq_trigram_half);
  row("@size + @path trigram, " + std::to_string(n_trigram) + " files (sqlite: + FTS5)", "indexed",
      indexed.store_s, n_trigram, sq_trigram);
  const double dn = static_cast<double>(n);
  const double overhead_us = (failing.store_s - none.store_s) * 1e6 / dn;
  const double size_us = (size_only.store_s - none.store_s) * 1e6 / dn;
  std::printf("over none, per file: @size %.2f us, failing definition %.2f us (log %.2f MB)\n", size_us,
              overhead_us, static_cast<double>(failing.log_bytes) / 1e6);
  std::printf("flush of the @size index of %llu entries: %.1f ms, index file %.2f MB, engine file +%.2f MB\n",
              static_cast<unsigned long long>(size_only.entries), size_only.flush_s * 1e3,
              static_cast<double>(size_only.index_file_bytes) / 1e6,
              static_cast<double>(size_only.engine_growth) / 1e6);
  std::printf("flush of @size + @path trigram (%llu entries): %.1f ms, index files %.2f MB\n",
              static_cast<unsigned long long>(indexed.entries), indexed.flush_s * 1e3,
              static_cast<double>(indexed.index_file_bytes) / 1e6);
  const double est_size = static_cast<double>(size_only.estimated_bytes) / dn;
  const double heap_size = static_cast<double>(size_only.heap_growth - none.heap_growth) / dn;
  const double est_indexed = static_cast<double>(indexed.estimated_bytes) / static_cast<double>(n_trigram);
  std::printf("buffer per indexed file: @size %.0f B (its estimate), %.0f B (heap over none); "
              "@size + trigram %.0f B (estimate)\n",
              est_size, heap_size, est_indexed);
  std::printf("flushes while storing: size %llu, trigram %llu\n\n",
              static_cast<unsigned long long>(size_only.flushes_during),
              static_cast<unsigned long long>(indexed.flushes_during));
  state.counters["size_overhead_us_per_file"] = size_us;
  state.counters["failing_overhead_us_per_file"] = overhead_us;
  state.counters["flush_ms"] = size_only.flush_s * 1e3;
  state.counters["flush_index_MB"] = static_cast<double>(size_only.index_file_bytes) / 1e6;
  state.counters["flush_engine_growth_MB"] = static_cast<double>(size_only.engine_growth) / 1e6;
  state.counters["indexed_flush_ms"] = indexed.flush_s * 1e3;
  state.counters["buffer_B_per_file"] = est_size;
  state.counters["buffer_heap_B_per_file"] = heap_size;
  state.counters["indexed_buffer_B_per_file"] = est_indexed;
}
BENCHMARK(BM_EngineIndexingVsSqlite)
    ->Arg(size(100000, 2000))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
