// The recursive listing and the conflict list over a real database file:
// listing 10,000 files spread over 100 directories with and without a name
// pattern, and listing 1,000 conflict records (each in a directory of its
// own, as record paths mirror the conflicted files) with their JSON read and
// decoded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/batch_commit.h"
#include "engine/conflict_store.h"
#include "engine/directory_ops.h"
#include "engine/recursive_listing.h"
#include "engine/storage_engine.h"
#include "file_tree_bench_util.h"

namespace fenndb::bench {
namespace {

using engine::BatchFile;
using engine::RequestContext;
using engine::StorageEngine;

// /tree/dir-{d}/f-{i}.json or .txt, alternating, 100 directories.
void fill_tree(StorageEngine& e, int64_t total) {
  // Files are gathered and committed 1000 at a time, so 10,000 files take ten commits.
  std::vector<BatchFile> batch;
  for (int64_t i = 0; i < total; ++i) {
    char name[64];
    // File 101 becomes /tree/dir-001/f-000101.txt. As 100 is even, a directory number has the same
    // parity as its files: even directories hold only .json and odd ones only .txt, so the pattern
    // matches whole directories or nothing in them.
    std::snprintf(name, sizeof name, "/tree/dir-%03lld/f-%06lld.%s",
                  static_cast<long long>(i % 100), static_cast<long long>(i),
                  i % 2 ? "txt" : "json");
    batch.push_back(
        BatchFile{name, Bytes(64, static_cast<uint8_t>('a' + i % 26)), std::string("text/plain")});
    // The second condition commits the last, shorter batch: with 200 files the only commit comes
    // at i = 199.
    if (batch.size() == 1000 || i + 1 == total) {
      check(engine::batch_commit(e, RequestContext::system(), std::move(batch)).ok(), "commit");
      // The vector was moved from, so it is cleared to be known empty before it is filled again.
      batch.clear();
    }
  }
}

void BM_ListRecursive(benchmark::State& state) {
  const int64_t total = size(10000, 200);
  const bool pattern = state.range(0) != 0;
  TempDir tmp;
  auto e = new_tree(tmp.dir / "tree.fenndb");
  fill_tree(*e, total);
  // Half is exact only for an even total; with an odd one the .json files would be one more than
  // total / 2.
  const size_t want = static_cast<size_t>(pattern ? total / 2 : total);
  for (auto _ : state) {
    auto listed = engine::list_directory_recursive(
        *e, "/tree", engine::kUnlimitedDepth,
        pattern ? std::optional<std::string_view>("*.json") : std::nullopt, std::nullopt);
    // The expected size counts files alone, so the 100 directories must not appear in the result.
    check(listed.ok() && listed->size() == want, "list_directory_recursive");
    benchmark::DoNotOptimize(listed);
  }
  // Counts the files in the tree, not the matches, so the rates with and without the pattern
  // compare the same walk.
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["files"] = static_cast<double>(total);
}
BENCHMARK(BM_ListRecursive)->Arg(0)->Arg(1)->ArgName("pattern")->Unit(benchmark::kMillisecond);

void BM_ListConflicts(benchmark::State& state) {
  const int64_t total = size(1000, 50);
  TempDir tmp;
  auto e = new_tree(tmp.dir / "conflicts.fenndb");
  std::vector<BatchFile> batch;
  for (int64_t i = 0; i < total; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/docs/d-%02lld/f-%06lld.txt", static_cast<long long>(i % 20),
                  static_cast<long long>(i));
    // The path is put into the JSON unescaped, which works because it consists of letters, digits,
    // slashes, dashes and a dot.
    const std::string record = std::string(R"({"path":")") + path +
                               R"(","conflict_type":"","auto_winner":"remote","created_at":1,)"
                               R"("winner":{"hash":"00","virtual_time":2,"node_id":1,"size":0},)"
                               R"("loser":{"hash":"01","virtual_time":1,"node_id":2,"size":0}})";
    // The records are written straight to the paths where list_conflicts looks for them, so no
    // real conflict has to be produced first.
    batch.push_back(BatchFile{*engine::conflict_record_path(path),
                              Bytes(record.begin(), record.end()),
                              std::string("application/json")});
  }
  check(engine::batch_commit(*e, RequestContext::system(), std::move(batch)).ok(), "commit");
  for (auto _ : state) {
    auto listed = engine::list_conflicts(*e);
    // A record missing from the list fails the benchmark instead of making it look faster.
    check(listed.ok() && listed->size() == static_cast<size_t>(total), "list_conflicts");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["records"] = static_cast<double>(total);
}
BENCHMARK(BM_ListConflicts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
