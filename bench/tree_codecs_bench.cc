// Pure steps on the state database's write path and the scans' name tests:
// a merge patch of one item into a metadata bucket document (parse, merge,
// compact write) runs on every recorded file; a filter pattern is matched
// against every scanned name.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/index_glob.h"
#include "engine/json_merge_patch.h"
#include "platform/glob_match.h"

namespace fenndb::bench {
namespace {

using namespace fenndb::engine;

// Runs before the timed loop, so generating the document is not measured. Dumping without an
// indent gives the compact form.
std::string bucket_document(int64_t items) {
  DocumentJson doc = {{"$v", 1}, {"items", DocumentJson::object()}};
  for (int64_t i = 0; i < items; ++i) {
    doc["items"]["/docs/folder/file-" + std::to_string(i) + ".txt"] = {
        {"content_hash", std::string(64, 'a')},
        {"modified_at", 1700000000000 + i},
        {"size", 1000 + i},
        {"status", "synced"}};
  }
  return doc.dump();
}

void BM_MergeOneItemIntoBucket(benchmark::State& state) {
  const std::string stored = bucket_document(state.range(0));
  // The patch names an item the document already holds once it has at least two, so the merge
  // works on an existing record: the patch carries size 7 where the stored one is 1001.
  const DocumentJson patch = {{"items", {{"/docs/folder/file-1.txt", {{"size", 7}}}}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        merge_json_document(as_bytes(stored), "/b.json", patch, MergePatchMode::Full, 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stored.size()));
}
// size() is evaluated while static objects are initialised, before main runs, so it cannot depend
// on anything main sets up.
BENCHMARK(BM_MergeOneItemIntoBucket)->Arg(size(1000, 10));

std::vector<std::string> scanned_names(int64_t n) {
  std::vector<std::string> names;
  // For i = 20 the name is "docs/sub-3/report-20.md". Multiples of three end in ".tmp", so four of
  // the first ten names do.
  for (int64_t i = 0; i < n; ++i)
    names.push_back("docs/sub-" + std::to_string(i % 17) + "/report-" + std::to_string(i) +
                    (i % 3 ? ".md" : ".tmp"));
  return names;
}

void BM_GlobFilterOverNames(benchmark::State& state) {
  const auto names = scanned_names(size(1000, 10));
  // Both patterns are compiled outside the loop, so only matching is timed; BM_GlobCompile times
  // the compilation.
  const GlobPattern include("**/*.{md,txt}");
  const GlobPattern exclude("*.tmp");
  for (auto _ : state) {
    int passed = 0;
    // exclude is tried only on names that include accepted. The ".tmp" names already fail include,
    // so exclude runs on the ".md" names alone.
    for (const std::string& n : names) passed += include.matches(n) && !exclude.matches(n);
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_GlobFilterOverNames);

void BM_GlobCompile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GlobPattern("**/{src,docs}/[a-z]*.{md,txt}"));
}
BENCHMARK(BM_GlobCompile);

void BM_IndexGlobOverNames(benchmark::State& state) {
  const auto names = scanned_names(size(1000, 10));
  for (auto _ : state) {
    int passed = 0;
    // The pattern is passed as text for each name, so whatever the call does with it is paid per
    // name.
    for (const std::string& n : names) passed += index_config_matches("**/*.md", n);
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_IndexGlobOverNames);

}  // namespace
}  // namespace fenndb::bench
