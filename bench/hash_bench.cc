// Throughput of the content hash that names every chunk.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "platform/blake3.h"

namespace fenndb::bench {
namespace {

void BM_Blake3(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(blake3(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(4096)->Arg(size(262144, 4096));

}  // namespace
}  // namespace fenndb::bench
