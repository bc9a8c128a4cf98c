// A memory profiler for long engine operations (the key index rebuild,
// snapshot creation). When FENNDB_GC_MEM_PROFILE is set (present, valid
// UTF-8 and not empty; its value is otherwise ignored), a thread samples the
// process's resident-set size while the operation runs, and the end of the
// profile prints one line to standard error:
//
//   [gc-mem] rebuild_kv: baseline_rss=41 MB peak_rss=57 MB end_rss=44 MB delta_hwm=16 MB
//   elapsed=37.5ms
//
// Sizes are KiB / 1024 with the remainder dropped; delta_hwm is the growth of
// the resident-set high-water mark over the profile. Where the platform gives
// no figures they read 0.
//
//   {
//     MemoryProfile p = start_gc_mem_profiler("rebuild_kv", std::chrono::milliseconds(50));
//     ...  // the line is printed when p goes out of scope, on every path
//   }
//
// Thread safety: a profile belongs to the thread that started it; the
// sampler shares only the peak and the stop flag with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace fenndb::engine {

class MemoryProfile {
 public:
  MemoryProfile(MemoryProfile&&) noexcept;
  MemoryProfile& operator=(MemoryProfile&&) = delete;
  MemoryProfile(const MemoryProfile&) = delete;
  MemoryProfile& operator=(const MemoryProfile&) = delete;
  // Stops and joins the sampler, then prints the summary line when the
  // variable is still set. A profile without a sampler prints nothing.
  ~MemoryProfile();

  bool sampling() const { return running_ != nullptr; }

 private:
  struct Running;
  friend MemoryProfile start_gc_mem_profiler(const char* label, std::chrono::milliseconds interval);
  explicit MemoryProfile(std::unique_ptr<Running> r);
  std::unique_ptr<Running> running_;
};

// `label` must outlive the profile (a string literal). Without the variable,
// or when the thread "rss-sampler-<label>" cannot be started, the profile
// does nothing.
MemoryProfile start_gc_mem_profiler(const char* label, std::chrono::milliseconds interval);

// Whether FENNDB_GC_MEM_PROFILE switches profiling on.
bool gc_mem_profile_enabled();

// The process's resident-set size and its high-water mark in KiB (from
// /proc/self/statm and /proc/self/status); 0 where unavailable.
struct RssKib {
  uint64_t resident = 0;
  uint64_t high_water = 0;
};
RssKib read_rss_kib();

// A duration as a decimal number followed by the largest unit (s, ms, µs,
// ns) in which it is at least 1, trailing zeros dropped: "37.5ms", "2s".
std::string format_elapsed(std::chrono::nanoseconds d);

// The summary line, newline included; sizes in KiB.
std::string gc_mem_summary_line(const char* label, uint64_t baseline_kib, uint64_t peak_kib,
                                uint64_t end_kib, uint64_t delta_hwm_kib,
                                std::chrono::nanoseconds elapsed);

}  // namespace fenndb::engine
