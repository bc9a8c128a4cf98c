// The append path and the read path of the log, on a real file (no syncs:
// flushing belongs to transactions), and the hot tail codec at its flush size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_util.h"
#include "engine/append_writer.h"
#include "engine/hot_tail.h"

namespace fenndb::bench {
namespace {

using engine::AppendWriter;
using engine::EntryType;

struct TempFile : TempDir {
  std::filesystem::path path() const { return dir / "bench.fenndb"; }
};

void BM_AppendEntry(benchmark::State& state) {
  TempFile tmp;
  auto w = std::move(AppendWriter::create(tmp.path())).value();
  Bytes key(32, 0x11);
  Bytes value(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    key[0]++;
    auto r = w.append_entry(EntryType::Chunk, key, value);
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 32 + 63));
}
BENCHMARK(BM_AppendEntry)->Arg(100)->Arg(size(65536, 4096));

void BM_ReadEntryAt(benchmark::State& state) {
  TempFile tmp;
  auto w = std::move(AppendWriter::create(tmp.path())).value();
  const int entries = static_cast<int>(size(1000, 20));
  Bytes value(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint64_t> offsets;
  for (int i = 0; i < entries; ++i) {
    Bytes key(32, static_cast<uint8_t>(i));
    offsets.push_back(w.append_entry(EntryType::Chunk, key, value)->offset);
  }
  const bool verify = state.range(1) != 0;
  size_t i = 0;
  for (auto _ : state) {
    auto e = w.read_entry_at(offsets[i++ % offsets.size()], verify);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadEntryAt)->Args({100, 0})->Args({100, 1})->Args({size(65536, 4096), 1});

// A hot tail of 512 entries, the size at which the hot buffer is flushed.
void BM_HotTailCodec(benchmark::State& state) {
  engine::HotTail t;
  for (int i = 0; i < 512; ++i) {
    t.entries.push_back({Bytes(32, static_cast<uint8_t>(i)), 66048u + 100u * i, 100, 0});
  }
  for (auto _ : state) {
    Bytes b = engine::encode_hot_tail(t, 32);
    auto back = engine::decode_hot_tail(b, 32);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_HotTailCodec);

}  // namespace
}  // namespace fenndb::bench
