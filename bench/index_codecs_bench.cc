// Codecs on the key-index and directory paths: a page search runs on every
// lookup, a page encode on every flushed bucket, a directory decode on every
// listing.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "engine/child_entry.h"
#include "engine/file_record.h"
#include "engine/kv_pages.h"
#include "engine/path_utils.h"

namespace fenndb::bench {
namespace {

using namespace fenndb::engine;

// Entry i has a key of 32 bytes all equal to i, so the keys are distinct and already ascending,
// and its second field steps by 1000, from 0 to 31000.
std::vector<KvEntry> full_page_entries() {
  std::vector<KvEntry> entries;
  for (uint8_t i = 0; i < 32; ++i) entries.push_back(KvEntry{Bytes(32, i), 1000u * i, 100, 1});
  return entries;
}

void BM_FindInFullPage(benchmark::State& state) {
  const Bytes page = encode_page(full_page_entries(), 32);
  // Equals the key of the last entry built (i = 31), so each search looks for a key that is
  // present.
  const Bytes last(32, 31);
  for (auto _ : state) benchmark::DoNotOptimize(find_in_page(page, 32, last, false));
}
BENCHMARK(BM_FindInFullPage);

void BM_EncodeFullPage(benchmark::State& state) {
  // Built once outside the loop, so the timing covers the encoding and not the 32 key allocations.
  const auto entries = full_page_entries();
  for (auto _ : state) benchmark::DoNotOptimize(encode_page(entries, 32));
}
BENCHMARK(BM_EncodeFullPage);

void BM_BucketForHash(benchmark::State& state) {
  Bytes hash(32, 0x9C);
  for (auto _ : state) benchmark::DoNotOptimize(bucket_for_hash(hash, 5'924'092));
}
BENCHMARK(BM_BucketForHash);

void BM_DecodeDirEntries(benchmark::State& state) {
  std::vector<ChildEntry> children(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].entry_type = 2;
    // The cast wraps at 256, but with at most 255 children the hashes run from 0 to 254 in their
    // bytes and stay distinct.
    children[i].hash = Bytes(32, static_cast<uint8_t>(i));
    children[i].name = "file-" + std::to_string(i) + ".json";
    children[i].content_type = "application/json";
  }
  const Bytes content = *encode_dir_entries(children, 32);
  for (auto _ : state) benchmark::DoNotOptimize(decode_dir_entries(content, 32, 0));
  // Throughput counts encoded bytes, not the size of the decoded children.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_DecodeDirEntries)->Arg(size(255, 8));

void BM_DecodeFileRecord(benchmark::State& state) {
  // The argument sets only the number of chunk hashes: 64 of them make 2048 hash bytes to decode,
  // while the size stays at 1 MiB.
  FileRecord r = new_file_record(
      "/sync/records/bucket-0042.json", "application/json",
      std::vector<Bytes>(static_cast<size_t>(state.range(0)), Bytes(32, 7)), 1 << 20);
  r.content_hash = Bytes(32, 1);
  const Bytes bytes = *encode_file_record(r, 32);
  for (auto _ : state) benchmark::DoNotOptimize(decode_file_record(bytes, 32, 1));
}
BENCHMARK(BM_DecodeFileRecord)->Arg(size(64, 2));

void BM_NormalizePath(benchmark::State& state) {
  // One input mixes outer whitespace, a doubled slash, and "." and ".." segments.
  const std::string path = " //photos/2024/./summer/../winter/IMG_0001.jpg\n";
  for (auto _ : state) benchmark::DoNotOptimize(normalize_path(path));
}
BENCHMARK(BM_NormalizePath);

}  // namespace
}  // namespace fenndb::bench
