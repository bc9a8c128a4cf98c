// Planning of one large file, as a batch capped by bytes holds it: read,
// chunk hashes and the whole-file hash.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_util.h"
#include "sync/push/upload_prepare.h"

namespace fenndb::bench {
namespace {

void BM_PrepareLargeFile(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.dir / "big.bin";
  const std::string data = xorshift_bytes(7, static_cast<uint64_t>(size(50 << 20, 1 << 20)));
  std::ofstream(path, std::ios::binary) << data;
  auto digest = sync::hash_local_file(path);
  check(static_cast<bool>(digest), "hash");
  sync::PreparedFile file;
  file.local_path = path;
  file.remote_path = "/big.bin";
  file.content_hash = digest->content_hash;
  file.size = digest->size;
  const records::BlobConfig config{"blake3", 262144, "chunk:"};
  for (auto _ : state) {
    auto plan = sync::prepare_batch_files({file}, config);
    check(static_cast<bool>(plan), "plan");
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_PrepareLargeFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
