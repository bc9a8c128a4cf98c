// The dirty open (the key index rebuilt from the log) of the state
// workload's file: 100,000 records of 215 bytes saved in transactions of
// 1,000, then the hot tail damaged and the file opened, repeated and the
// best round kept, so that a busy machine disturbs the figure less than in
// the whole-workload benchmark. Reports MB/s of file (as the workload
// benchmark does) and of log alone. SQLite has no step like it: a WAL replay
// at open is bounded by its checkpoint size, not by the database.
//
// FENNDB_BENCH_SMALL=1: 2,000 records, one round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_util.h"
#include "engine_bench_util.h"
#include "engine/append_writer.h"
#include "engine/storage_engine.h"
#include "platform/file.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::EntryType;
using engine::StorageEngine;
using Clock = std::chrono::steady_clock;


Bytes value_of(size_t n) {
  std::string s = "{\"path\":\"projects/p" + std::to_string(n % 97) + "/src/file-" + std::to_string(n) +
                  ".txt\",\"size\":" + std::to_string(1000 + n) + "}";
  s.resize(kValueBytes, ' ');
  return Bytes(s.begin(), s.end());
}

void BM_EngineDirtyOpen(benchmark::State& state) {
  log::set_filter("error");
  const size_t n = static_cast<size_t>(size(100'000, 2'000));
  const int rounds = small() ? 1 : 5;
  for (auto _ : state) {
    TempDir tmp;
    const std::filesystem::path path = tmp.dir / "state.fenndb";
    {
      auto created = StorageEngine::create(path);
      check(created.ok(), "create_engine");
      std::shared_ptr<StorageEngine> e = std::move(*created);
      for (size_t i = 0; i < n; i += kTx) {
        auto tx = e->begin_transaction();
        check(tx.ok(), "begin_transaction");
        for (size_t j = i; j < std::min(n, i + kTx); ++j) {
          check(e->store_entry(EntryType::FileRecord, key_of(j), value_of(j)).ok(), "store_entry");
        }
        check(tx->commit().ok(), "commit");
      }
      check(e->shutdown().ok(), "shutdown");
    }
    const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    double best = 1e9;
    double log_mb = 0;
    for (int r = 0; r < rounds; ++r) {
      log_mb = static_cast<double>(damage_hot_tail(path)) / 1e6;
      const auto start = Clock::now();
      auto opened = StorageEngine::open(path);
      const double took = seconds_since(start);
      check(opened.ok(), "dirty open");
      auto one = (*opened)->get_entry(key_of(n / 2));
      check(one.ok() && one->has_value(), "lookup after rebuild");
      check((*opened)->shutdown().ok(), "shutdown");
      best = std::min(best, took);
    }
    std::printf("\n[dirty open] %zu records, file %.2f MB, log %.2f MB: best of %d %.1f ms, %.0f MB/s of file, "
                "%.0f MB/s of log\n",
                n, file_mb, log_mb, rounds, best * 1e3, file_mb / best, log_mb / best);
    state.counters["dirty_open_ms"] = best * 1e3;
    state.counters["dirty_open_MB_per_s"] = file_mb / best;
    state.counters["log_MB_per_s"] = log_mb / best;
  }
}
BENCHMARK(BM_EngineDirtyOpen)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace fenndb::bench
