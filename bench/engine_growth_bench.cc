// Commits while the key index grows: the state workload's save (records of
// 215 bytes with store_entry in transactions of 1,000), each commit timed,
// beside SQLite (WAL, synchronous=FULL) saving the same records. A commit
// during which the engine ran a step of a KV block growth (its growth
// histogram counted one more) is a growth commit; the slowest of those is
// printed beside the slowest other commit and SQLite's slowest. A large
// growth is spread over two commits (the copy, then the switch), each a
// growth commit. Every growth commit's time is printed in order.
//
// FENNDB_BENCH_SMALL=1: 20,000 records (two growths), else 100,000 (three,
// the last in two steps).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/kv_expand.h"
#include "engine/metrics.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kGrowthRecordBytes = 215;
constexpr size_t kGrowthTx = 1000;

Bytes growth_record(size_t n) {
  std::string s = "{\"path\":\"projects/p" + std::to_string(n % 97) + "/src/file-" +
                  std::to_string(n) + ".txt\",\"size\":" + std::to_string(1000 + n) + "}";
  s.resize(kGrowthRecordBytes, ' ');
  return Bytes(s.begin(), s.end());
}

uint64_t growths_so_far() {
  return engine::metrics::histogram(engine::metrics::kKvGrowthDurationSeconds).snapshot().count;
}

struct CommitTimes {
  double slowest_growth_s = 0, slowest_other_s = 0, growth_total_s = 0, total_s = 0;
  int growth_commits = 0;
  std::vector<double> growth_s;  // each growth commit, in order
};

CommitTimes save_engine(const std::filesystem::path& path, const std::vector<Bytes>& keys,
                        const std::vector<Bytes>& values) {
  CommitTimes t;
  auto created = engine::StorageEngine::create(path);
  check(created.ok(), "create_engine");
  std::shared_ptr<engine::StorageEngine> e = std::move(*created);
  const auto start = Clock::now();
  for (size_t i = 0; i < keys.size(); i += kGrowthTx) {
    const uint64_t before = growths_so_far();
    const auto began = Clock::now();
    auto tx = e->begin_transaction();
    check(tx.ok(), "begin_transaction");
    for (size_t j = i; j < std::min(keys.size(), i + kGrowthTx); ++j) {
      check(e->store_entry(engine::EntryType::FileRecord, keys[j], values[j]).ok(), "store_entry");
    }
    check(tx->commit().ok(), "commit");
    const double took = seconds_since(began);
    if (growths_so_far() != before) {
      ++t.growth_commits;
      t.growth_s.push_back(took);
      t.growth_total_s += took;
      t.slowest_growth_s = std::max(t.slowest_growth_s, took);
    } else {
      t.slowest_other_s = std::max(t.slowest_other_s, took);
    }
  }
  t.total_s = seconds_since(start);
  check(e->shutdown().ok(), "shutdown");
  return t;
}

double sqlite_slowest_commit(const std::filesystem::path& path, const std::vector<Bytes>& keys,
                             const std::vector<Bytes>& values) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
  auto exec = [&](const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &insert, nullptr) ==
            SQLITE_OK,
        "prepare");
  double slowest = 0;
  for (size_t i = 0; i < keys.size(); i += kGrowthTx) {
    const auto began = Clock::now();
    exec("BEGIN");
    for (size_t j = i; j < std::min(keys.size(), i + kGrowthTx); ++j) {
      sqlite3_bind_blob(insert, 1, keys[j].data(), static_cast<int>(keys[j].size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, values[j].data(), static_cast<int>(values[j].size()),
                        SQLITE_STATIC);
      check(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    slowest = std::max(slowest, seconds_since(began));
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return slowest;
}

void BM_EngineCommitsDuringGrowth(benchmark::State& state) {
  log::set_filter("error");
  const size_t n = static_cast<size_t>(size(100000, 20000));
  std::vector<Bytes> keys, values;
  keys.reserve(n);
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(key_of(i));
    values.push_back(growth_record(i));
  }
  CommitTimes ours;
  double theirs = 0;
  for (auto _ : state) {
    TempDir tmp;
    const auto started = Clock::now();
    ours = save_engine(tmp.dir / "growth.fenndb", keys, values);
    state.SetIterationTime(seconds_since(started));
    theirs = sqlite_slowest_commit(tmp.dir / "growth.sqlite", keys, values);
  }
  std::printf(
      "\ncommits during key-index growth: %zu records, transactions of %zu\n"
      "slowest growth commit %.1f ms (%d growth commits, %.1f ms in all); slowest other commit "
      "%.1f ms; sqlite slowest commit %.1f ms; ratio growth / sqlite %.2f\n\n",
      n, kGrowthTx, ours.slowest_growth_s * 1e3, ours.growth_commits, ours.growth_total_s * 1e3,
      ours.slowest_other_s * 1e3, theirs * 1e3, theirs > 0 ? ours.slowest_growth_s / theirs : 0);
  std::printf("growth commits in order:");
  for (double s : ours.growth_s) std::printf(" %.1f ms", s * 1e3);
  std::printf("\n\n");
  state.counters["slowest_growth_commit_ms"] = ours.slowest_growth_s * 1e3;
  state.counters["slowest_other_commit_ms"] = ours.slowest_other_s * 1e3;
  state.counters["growth_commits"] = ours.growth_commits;
  state.counters["sqlite_slowest_commit_ms"] = theirs * 1e3;
}
BENCHMARK(BM_EngineCommitsDuringGrowth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
