// Opening a database of 100,000 entries (32-byte keys, 64-byte values):
// clean, where the key index is read from its pages and the hot tail; dirty,
// where the hot tail is damaged and the index is rebuilt from a scan of the
// whole log; and after a crash that left a growth of the KV block pending,
// where the block grows at open and the index is rebuilt.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "engine_bench_util.h"
#include "engine/append_writer.h"
#include "engine/storage_engine.h"
#include "platform/blake3.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::BatchEntry;
using engine::EntryType;
using engine::StorageEngine;
using Clock = std::chrono::steady_clock;

// A database of n entries in transactions of 1,000, shut down cleanly.
void make_database(const std::filesystem::path& path, int64_t n) {
  std::filesystem::remove(path);
  auto e = StorageEngine::create(path);
  check(e.ok(), "create_engine");
  const Bytes value(64, 'v');
  for (int64_t i = 0; i < n; i += 1000) {
    auto tx = (*e)->begin_transaction();
    check(tx.ok(), "begin_transaction");
    std::vector<BatchEntry> batch;
    for (int64_t j = i; j < std::min(n, i + 1000); ++j) {
      batch.push_back(
          BatchEntry::of(EntryType::FileRecord, key_of(static_cast<uint64_t>(j)), value));
    }
    check((*e)->flush_batch(std::move(batch)).ok(), "flush_batch");
    check(tx->commit().ok(), "commit");
  }
}

// Times one open; the shutdown that follows is not counted.
double timed_open(const std::filesystem::path& path) {
  const auto t = Clock::now();
  auto e = StorageEngine::open(path);
  const double took = std::chrono::duration<double>(Clock::now() - t).count();
  check(e.ok(), "open_engine");
  return took;
}

enum class Kind { kClean, kDirty, kPendingGrowth };

void BM_OpenDatabase(benchmark::State& state, Kind kind) {
  log::set_filter("error");
  TempDir tmp;
  const int64_t n = size(100000, 2000);
  const std::filesystem::path db = tmp.dir / "state.fenndb";
  make_database(db, n);
  const std::filesystem::path pristine = tmp.dir / "pristine.fenndb";
  std::filesystem::copy_file(db, pristine);
  for (auto _ : state) {
    if (kind == Kind::kDirty) damage_hot_tail(db);
    if (kind == Kind::kPendingGrowth) {
      std::filesystem::copy_file(pristine, db, std::filesystem::copy_options::overwrite_existing);
      auto w = engine::AppendWriter::open(db);
      check(w.ok(), "open_writer");
      engine::FileHeader h = w->header();
      h.resize_target = static_cast<uint8_t>(h.kv_block_stage + 1);
      check(w->update_header(h).ok(), "update_header");
    }
    state.SetIterationTime(timed_open(db));
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(pristine)) / (1024.0 * 1024.0);
}
BENCHMARK_CAPTURE(BM_OpenDatabase, clean, Kind::kClean)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDatabase, dirty, Kind::kDirty)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDatabase, pending_growth, Kind::kPendingGrowth)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
