// The key index: inserts (hot buffer, view publishing, hot-tail writes and
// page flushes with their syncs, on a real file), lookups on a read view
// (hits in pages and in the hot buffer, misses), and one page flush of a full
// hot buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_util.h"
#include "engine/disk_kv_store.h"
#include "engine/kv_read_view.h"
#include "platform/blake3.h"
#include "platform/file.h"

namespace fenndb::bench {
namespace {

using engine::DiskKVStore;
using engine::KvEntry;
using engine::KvStoreLayout;

constexpr uint64_t kBlockAt = 512;

// A fresh store on a real file, at a stage with room for `entries`.
std::unique_ptr<DiskKVStore> new_store(const std::filesystem::path& path, uint64_t entries) {
  std::filesystem::remove(path);
  auto file = PosixFile::open(path, {.read = true, .write = true, .create = true});
  if (!file.ok()) std::abort();
  unsigned stage = engine::kv_stage_for(entries * 2, 32);  // no full pages
  uint64_t block = engine::kv_stage_capacity(stage, engine::kv_page_size(32)).block_size;
  auto s =
      DiskKVStore::create(std::move(*file), KvStoreLayout{1, kBlockAt, kBlockAt + block, stage});
  if (!s.ok()) std::abort();
  return std::move(*s);
}

void BM_KvInsert(benchmark::State& state) {
  TempDir tmp;
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::vector<Bytes> keys;
  for (uint64_t i = 0; i < n; ++i) keys.push_back(key_of(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = new_store(tmp.dir / "kv.fenndb", n);
    const uint64_t log_at = store->wal_start();
    state.ResumeTiming();
    for (uint64_t i = 0; i < n; ++i) {
      auto r = store->insert(KvEntry{keys[i], log_at + 100 * i, 100, 1});
      if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    }
    state.PauseTiming();
    store->clear_hot_buffer();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KvInsert)->Arg(size(20000, 600))->Unit(benchmark::kMillisecond);

// Lookups on a view of `n` records, one in eight still in the hot buffer.
// Arg 1: 0 looks up present keys, 1 absent ones.
void BM_KvLookup(benchmark::State& state) {
  TempDir tmp;
  const uint64_t n = static_cast<uint64_t>(size(100000, 2000));
  auto store = new_store(tmp.dir / "kv.fenndb", n);
  std::vector<KvEntry> entries;
  for (uint64_t i = 0; i < n; ++i)
    entries.push_back({key_of(i), store->wal_start() + 100 * i, 100, 1});
  const uint64_t paged = n - n / 8;
  store->bulk_insert(std::span(entries).first(paged));
  if (!store->flush().ok()) std::abort();
  for (uint64_t i = paged; i < n; ++i) store->buffer_kv_entry(entries[i]);
  store->publish_read_view();
  auto view = store->read_view();

  std::vector<Bytes> keys;
  for (uint64_t k = 0; k < n; ++k)
    keys.push_back(state.range(0) != 0 ? key_of(n + k) : entries[k].key);
  uint64_t i = 0, found = 0;
  for (auto _ : state) {
    const Bytes& key = keys[i % n];
    found += engine::kv_lookup(*view, key).has_value();
    ++i;
  }
  benchmark::DoNotOptimize(found);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(i);
  store->clear_hot_buffer();
}
BENCHMARK(BM_KvLookup)->Arg(0)->ArgName("miss");
BENCHMARK(BM_KvLookup)->Arg(1)->ArgName("miss");

// One flush of 511 new records into the pages, its sync and its hot-tail
// write included.
void BM_KvFlush(benchmark::State& state) {
  TempDir tmp;
  const int64_t rounds = size(200, 5);
  auto store = new_store(tmp.dir / "kv.fenndb", static_cast<uint64_t>(rounds) * 511);
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < 511; ++k, ++next) {
      store->buffer_kv_entry({key_of(next), store->wal_start() + 100 * next, 100, 1});
    }
    state.ResumeTiming();
    auto r = store->flush();
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 511);
}
BENCHMARK(BM_KvFlush)->Iterations(size(200, 5))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
