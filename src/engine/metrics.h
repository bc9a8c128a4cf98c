// A minimal process-wide metrics recorder: named histograms that keep the
// count and the sum of what they recorded. Enough for the engine to record
// timings under their published names until an exporter exists.
//
// Thread safety: histogram() and every Histogram method may be called from
// any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace fenndb::engine::metrics {

// Seconds one DiskKVStore::flush took that wrote pages (no labels).
inline constexpr std::string_view kKvFlushDurationSeconds = "fenndb_kv_flush_duration_seconds";

struct HistogramSnapshot {
  uint64_t count = 0;
  double sum = 0.0;
};

class Histogram {
 public:
  void record(double value);
  HistogramSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  HistogramSnapshot data_;  // guarded by mu_
};

// The histogram named `name`, created empty on first use; it lives for the
// rest of the process.
Histogram& histogram(std::string_view name);

}  // namespace fenndb::engine::metrics
