// The two wire and state records on the pull and push paths that grow with a
// folder: a sync diff that adds many files, and a metadata bucket turned into
// its stored text and read back.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.h"
#include "records/json_form.h"
#include "records/server_records.h"
#include "records/state_records.h"

namespace fenndb::records {
namespace {

std::string hex(int64_t i) {
  std::string h(64, '0');
  const std::string n = std::to_string(i);
  h.replace(64 - n.size(), n.size(), n);
  return h;
}

RemoteSyncDiffResponse diff(int64_t files) {
  RemoteSyncDiffResponse d;
  d.root_hash = hex(0);
  for (int64_t i = 0; i < files; ++i) {
    RemoteSyncFileEntry f;
    f.path = "/docs/folder-" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".md";
    f.hash = hex(i);
    f.size = static_cast<uint64_t>(i) * 1000;
    f.content_type = "text/markdown";
    for (int c = 0; c < 4; ++c) f.chunk_hashes.push_back(hex(i * 4 + c));
    d.changes.files_added.push_back(std::move(f));
  }
  return d;
}

void BM_ReadSyncDiff(benchmark::State& state) {
  const std::string text = to_json(diff(bench::size(20'000, 20)));
  for (auto _ : state) {
    auto r = sync_diff_response_from_json(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSyncDiff)->Unit(benchmark::kMillisecond);

FileMetaBucket bucket(int64_t items) {
  FileMetaBucket b;
  for (int64_t i = 0; i < items; ++i) {
    b.items[hex(i)] = {"docs/file-" + std::to_string(i) + ".md",
                       hex(i + 1),
                       static_cast<uint64_t>(i),
                       1'700'000'000'000 + i,
                       SyncStatus::kSynced,
                       1'700'000'100'000 + i};
  }
  return b;
}

// A bucket holds the records whose path hashes share three hex digits: a
// folder of a million files puts about 250 in each.
void BM_WriteFileMetaBucket(benchmark::State& state) {
  const FileMetaBucket b = bucket(bench::size(250, 5));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_json_value(file_meta_bucket_to_value(b), JsonStyle::kPretty);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteFileMetaBucket)->Unit(benchmark::kMicrosecond);

void BM_ReadFileMetaBucket(benchmark::State& state) {
  const std::string text =
      write_json_value(file_meta_bucket_to_value(bucket(bench::size(250, 5))), JsonStyle::kPretty);
  for (auto _ : state) {
    auto r = file_meta_bucket_from_json(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFileMetaBucket)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenndb::records
