// Helpers shared by the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::bench {

// True when FENNDB_BENCH_SMALL is set: every workload runs at a token size so
// CI can check that the benchmarks still build and run.
inline bool small() {
  const char* v = std::getenv("FENNDB_BENCH_SMALL");
  return v && *v && *v != '0';
}

// `full` normally, `tiny` under FENNDB_BENCH_SMALL.
inline int64_t size(int64_t full, int64_t tiny) { return small() ? tiny : full; }

// A fresh folder under the temp folder, removed with everything in it.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenndb-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A benchmark whose setup fails measures nothing: stop loudly.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fenndb_bench: %s failed\n", what);
    std::abort();
  }
}

// A well-spread 32-byte key for entry n.
inline Bytes key_of(uint64_t n) {
  uint8_t raw[8];
  store_le<uint64_t>(raw, n);
  Hash32 h = blake3(ByteView(raw, 8));
  return Bytes(h.begin(), h.end());
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace fenndb::bench
