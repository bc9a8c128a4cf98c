/*
 * Measures how much resident memory an operation takes, using a background thread that polls
 * /proc. Starting a profile launches the sampler first and then records baseline and start time;
 * destroying it sets the stop flag, joins the thread and turns baseline, peak and a last reading
 * into one line. The two threads meet only in Shared, where the peak is atomic and the stop flag
 * is under a mutex. The environment variable is read at both ends, so it can silence the report of
 * a running profile.
 */
#include "engine/mem_profiler.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/binary_utils.h"

namespace fenndb::engine {
namespace {

constexpr const char* kProfileVariable = "FENNDB_GC_MEM_PROFILE";

// Shared by a profile and its sampler thread.
struct Shared {
  // Relaxed ordering is enough: the final load comes after the join, which already orders it
  // behind the sampler's writes.
  std::atomic<uint64_t> peak_kib{0};
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;  // guarded by mu
};

void raise_peak(std::atomic<uint64_t>& peak, uint64_t v) {
  uint64_t old = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the loop ends once the value is stored or a peak at least
  // as high is there.
  while (v > old && !peak.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
  }
}

void sample_until_stopped(std::shared_ptr<Shared> s, std::string name,
                          std::chrono::milliseconds interval) {
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock<std::mutex> l(s->mu);
  while (!s->stop) {
    // The lock is dropped while /proc is read, so the destructor can set `stop` without waiting
    // for a sample. A stop set meanwhile isn't lost, because wait_for tests the predicate before
    // sleeping.
    l.unlock();
    raise_peak(s->peak_kib, read_rss_kib().resident);
    l.lock();
    // Woken early when the profile ends, so ending never waits a whole interval.
    s->wake.wait_for(l, interval, [&] { return s->stop; });
  }
}

// "VmHWM:     1234 kB" of /proc/self/status.
uint64_t read_high_water_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtoull skips the padding after the six-character tag and stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

struct MemoryProfile::Running {
  const char* label;
  std::shared_ptr<Shared> shared;
  std::thread sampler;
  RssKib baseline;
  std::chrono::steady_clock::time_point start;
};

bool gc_mem_profile_enabled() {
  const char* v = std::getenv(kProfileVariable);
  if (v == nullptr || *v == '\0') return false;
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(v), std::strlen(v)));
}

RssKib read_rss_kib() {
  RssKib out;
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages) {
    const long page = sysconf(_SC_PAGESIZE);
    // Pages to KiB: 10496 pages of 4096 bytes give 41984.
    out.resident = resident_pages * static_cast<uint64_t>(page > 0 ? page : 4096) / 1024;
  }
  out.high_water = read_high_water_kib();
  return out;
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  struct Unit {
    uint64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    // Units run from largest to smallest; ns is never skipped, so zero gives "0ns".
    if (ns < u.ns && u.ns != 1) continue;
    std::string out = std::to_string(ns / u.ns);
    if (const uint64_t frac = ns % u.ns; frac != 0) {
      // Padding to the unit's width keeps leading zeros: 1050 ns leaves 50, padded to "050" and
      // trimmed to "05", giving "1.05µs" rather than "1.5µs".
      std::string digits = fmt::format("{:0{}}", frac, u.digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += "." + digits;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string gc_mem_summary_line(const char* label, uint64_t baseline_kib, uint64_t peak_kib,
                                uint64_t end_kib, uint64_t delta_hwm_kib,
                                std::chrono::nanoseconds elapsed) {
  return fmt::format(
      "[gc-mem] {}: baseline_rss={} MB peak_rss={} MB end_rss={} MB delta_hwm={} MB elapsed={}\n",
      label, baseline_kib / 1024, peak_kib / 1024, end_kib / 1024, delta_hwm_kib / 1024,
      format_elapsed(elapsed));
}

MemoryProfile start_gc_mem_profiler(const char* label, std::chrono::milliseconds interval) {
  if (!gc_mem_profile_enabled()) return MemoryProfile(nullptr);
  auto r = std::make_unique<MemoryProfile::Running>();
  r->label = label;
  r->shared = std::make_shared<Shared>();
  try {
    r->sampler = std::thread(sample_until_stopped, r->shared, fmt::format("rss-sampler-{}", label),
                             interval);
  } catch (const std::system_error&) {
    return MemoryProfile(nullptr);  // no sampler: the profile does nothing
  }
  // Taken once the thread exists, so the cost of creating it falls mostly in the baseline.
  r->baseline = read_rss_kib();
  r->start = std::chrono::steady_clock::now();
  return MemoryProfile(std::move(r));
}

MemoryProfile::MemoryProfile(std::unique_ptr<Running> r) : running_(std::move(r)) {}
MemoryProfile::MemoryProfile(MemoryProfile&&) noexcept = default;

MemoryProfile::~MemoryProfile() {
  // Also the path of a moved-from profile, whose pointer is null.
  if (!running_) return;
  Running& r = *running_;
  const bool report = gc_mem_profile_enabled();
  {
    std::lock_guard<std::mutex> l(r.shared->mu);
    r.shared->stop = true;
  }
  r.shared->wake.notify_all();
  // Needed even when nothing is reported: destroying a joinable std::thread terminates the
  // process.
  r.sampler.join();
  if (!report) return;
  const RssKib end = read_rss_kib();
  // The baseline is a floor, so the peak never prints below it even if the samples were lower.
  const uint64_t peak = std::max(r.shared->peak_kib.load(), r.baseline.resident);
  // Unsigned subtraction would wrap if the last high-water reading failed and gave 0.
  const uint64_t hwm_growth =
      end.high_water > r.baseline.high_water ? end.high_water - r.baseline.high_water : 0;
  const std::string line =
      gc_mem_summary_line(r.label, r.baseline.resident, peak, end.resident, hwm_growth,
                          std::chrono::steady_clock::now() - r.start);
  std::fputs(line.c_str(), stderr);
}

}  // namespace fenndb::engine
