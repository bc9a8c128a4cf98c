// Scanning the log as a rebuild does: the full scan (every value read and
// hashed) and the metadata scan (Chunk values skipped), over a log of small
// file records and 4 KiB chunks, and the search across a damaged stretch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_util.h"
#include "engine/append_writer.h"
#include "engine/entry_scanner.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::AppendWriter;
using engine::EntryScanner;
using engine::EntryType;

struct BenchLog {
  std::filesystem::path dir;
  std::filesystem::path path;
  uint64_t bytes = 0;
  int64_t entries = 0;

  // `entries` entries, every other one a 4 KiB chunk; `junk` damaged bytes
  // in the middle of the log.
  BenchLog(int64_t n, size_t junk) : entries(n) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenndb-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = dir / "scan.fenndb";
    auto w = std::move(AppendWriter::create(path)).value();
    Bytes record(100, 0x42), chunk(4096, 0x17), key(32, 0);
    for (int64_t i = 0; i < n; ++i) {
      store_le<uint64_t>(key.data(), static_cast<uint64_t>(i));
      const bool is_chunk = i % 2 == 1;
      if (!w.append_entry(is_chunk ? EntryType::Chunk : EntryType::FileRecord, key,
                          is_chunk ? chunk : record)
               .ok()) {
        std::abort();
      }
      if (junk > 0 && i == n / 2) {
        Bytes j(junk);
        for (size_t k = 0; k < j.size(); ++k) j[k] = static_cast<uint8_t>(k % 251);
        if (!w.file().write_at(w.writer_offset(), j).ok()) std::abort();
        w.set_writer_offset(w.writer_offset() + junk);
      }
    }
    bytes = w.writer_offset() - 512;
  }
  ~BenchLog() { std::filesystem::remove_all(dir); }
};

void scan(benchmark::State& state, const BenchLog& log, bool metadata) {
  for (auto _ : state) {
    auto s = std::move(engine::open_scanner(log.path, false, true)).value();
    int64_t n = 0;
    while (auto step = metadata ? engine::scan_metadata_entries(s) : engine::scan_log_entries(s)) {
      n += step->ok() ? 1 : 0;
    }
    if (n != log.entries) state.SkipWithError("scan lost entries");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * log.entries);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log.bytes));
}

void BM_ScanLog(benchmark::State& state) {
  static const BenchLog log(size(100'000, 1'000), 0);
  scan(state, log, state.range(0) != 0);
}
// 0: full scan, 1: metadata scan.
BENCHMARK(BM_ScanLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same log with a damaged stretch of 16 windows in its middle.
void BM_ScanAcrossDamage(benchmark::State& state) {
  log::set_filter("error");  // one warning pair per scan is expected here
  static const BenchLog log(size(100'000, 1'000), size(16, 2) * engine::kResyncWindow);
  scan(state, log, true);
}
BENCHMARK(BM_ScanAcrossDamage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
