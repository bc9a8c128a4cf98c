// Helpers shared by the benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace fenndb::bench {

// True when FENNDB_BENCH_SMALL is set: every workload runs at a token size so
// CI can check that the benchmarks still build and run.
inline bool small() {
  const char* v = std::getenv("FENNDB_BENCH_SMALL");
  return v && *v && *v != '0';
}

// `full` normally, `tiny` under FENNDB_BENCH_SMALL.
inline int64_t size(int64_t full, int64_t tiny) { return small() ? tiny : full; }

}  // namespace fenndb::bench
