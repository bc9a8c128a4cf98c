// The file tree over a real database file: batch commits of 10,000 files of
// 1 KiB in batches of 1,000 into one directory (the first batch writes it
// flat, the second converts it to a B-tree, later ones put into the tree),
// and listing a directory of 10,000 children. Every batch is one durable
// commit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/batch_commit.h"
#include "engine/directory_listing.h"
#include "engine/directory_ops.h"
#include "engine/storage_engine.h"
#include "file_tree_bench_util.h"

namespace fenndb::bench {
namespace {

using engine::BatchFile;
using engine::RequestContext;
using engine::StorageEngine;

// Files /docs/doc-{first}.json .. of 1 KiB each, every one with other bytes.
std::vector<BatchFile> files(int64_t first, int64_t n) {
  std::vector<BatchFile> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = first; i < first + n; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/docs/doc-%08lld.json", static_cast<long long>(i));
    Bytes data(1024, static_cast<uint8_t>('a' + i % 26));
    std::snprintf(reinterpret_cast<char*>(data.data()), 32, "{\"n\":%lld}",
                  static_cast<long long>(i));
    out.push_back(BatchFile{name, std::move(data), std::string("application/json")});
  }
  return out;
}

void commit_all(StorageEngine& e, int64_t total, int64_t batch) {
  for (int64_t at = 0; at < total; at += batch) {
    auto r = engine::batch_commit(e, RequestContext::system(), files(at, batch));
    check(r.ok(), "batch_commit");
  }
}

void BM_BatchCommitFiles(benchmark::State& state) {
  const int64_t total = size(10000, 200);
  const int64_t batch = size(1000, 50);
  TempDir tmp;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = new_tree(tmp.dir / "batch.fenndb");
    state.ResumeTiming();
    commit_all(*e, total, batch);
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.SetBytesProcessed(state.iterations() * total * 1024);
  state.counters["batch"] = static_cast<double>(batch);
}
BENCHMARK(BM_BatchCommitFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListDirectory(benchmark::State& state) {
  const int64_t total = size(10000, 200);
  TempDir tmp;
  auto e = new_tree(tmp.dir / "list.fenndb");
  commit_all(*e, total, size(1000, 50));
  for (auto _ : state) {
    auto listed = engine::list_directory(*e, "/docs");
    check(listed.ok() && listed->size() == static_cast<size_t>(total), "list_directory");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["children"] = static_cast<double>(total);
}
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
