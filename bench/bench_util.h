// Helpers shared by the benchmarks.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Deterministic, incompressible bytes (xorshift64) for `seed`.
inline std::string xorshift_bytes(uint64_t seed, uint64_t n) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t k = 0; k < n; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[k] = static_cast<char>(x);
  }
  return s;
}

// Peak resident memory while alive, above what it was at the start.
class RssSampler {
 public:
  RssSampler() : base_(rss()), peak_(base_), thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), rss());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~RssSampler() { stop(); }
  uint64_t stop() {
    if (!stop_.exchange(true)) thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  static uint64_t rss() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  uint64_t base_;
  std::atomic<uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fenndb::bench
