// What a client costs once a large pass is over, measured on the real
// executable in front of fenndb-test-server.
//
// BM_ClientIdleAfterLargePass: a folder of 32,000 files of 1-4 KiB
// (FENNDB_BENCH_SMALL: 500), pushed by the first pass. Then:
//   idle_rss_mb      resident memory once that pass is over (target: <= 80),
//                    and its parts (/proc/<pid>/smaps_rollup): idle_anon_mb
//                    (heap and stacks), idle_file_mb (mapped code and data
//                    of the executable and its libraries), idle_huge_mb
//                    (anonymous memory in huge pages)
//   peak_rss_mb      the most it held during it
//   first_pass_s     how long the client took from its start to the end of
//                    that pass
//   idle_pass_bytes  what one pass that finds nothing to do appends to
//                    state.fenndb (its activity record, ideally)
//   bytes_per_edit   what 1,000 (small: 20) of the files rewritten in place
//                    append to state.fenndb per file, once they are on the
//                    server and the client is idle again
//   written_per_edit the same edits: what the client had written to disk
//                    per file (/proc/<pid>/io write_bytes), space reused
//                    inside state.fenndb included
//   written_per_delete  as written_per_edit, for 1,000 (small: 20) other
//                    files deleted
//   edited_rss_mb    resident memory once those are on the server, and its
//                    parts (edited_anon_mb, edited_file_mb, edited_huge_mb)
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "client_bench_util.h"

namespace fenndb::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

// A line of /proc/<pid>/smaps_rollup in MiB ("Anonymous", "AnonHugePages");
// "File" is what is resident and not anonymous.
double rollup_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  double rss = 0;
  double anon = 0;
  while (std::getline(in, line)) {
    const auto value = [&](const std::string& f) {
      return line.rfind(f + ":", 0) == 0 ? std::stod(line.substr(f.size() + 1)) / 1024.0 : -1.0;
    };
    if (double v = value(field); v >= 0) return v;
    if (double v = value("Rss"); v >= 0) rss = v;
    if (double v = value("Anonymous"); v >= 0) anon = v;
  }
  return field == "File" ? rss - anon : 0;
}

// Resident memory now and its parts, as counters named `prefix`_...
void record_rss(benchmark::State& state, pid_t pid, const std::string& prefix) {
  state.counters[prefix + "_rss_mb"] = status_mb(pid, "VmRSS");
  state.counters[prefix + "_anon_mb"] = rollup_mb(pid, "Anonymous");
  state.counters[prefix + "_file_mb"] = rollup_mb(pid, "File");
  state.counters[prefix + "_huge_mb"] = rollup_mb(pid, "AnonHugePages");
}

// Bytes the process has had written to storage so far.
double written_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("write_bytes:", 0) == 0) return std::stod(line.substr(12));
  }
  return 0;
}

std::string file_path(int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin"; }

// One pass on demand once no other runs; its answer.
json trigger(IdleClient& c) {
  const auto until = std::chrono::steady_clock::now() + 600s;
  for (;;) {
    auto r = local_api(c.port(), "POST", "/sync/" + c.relationship_id() + "/trigger");
    json j = json::parse(r.body, nullptr, false);
    if (r.status == 200 && !j.is_discarded() && !j.value("already_running", false)) return j;
    check(std::chrono::steady_clock::now() < until, "trigger");
    std::this_thread::sleep_for(20ms);
  }
}

void BM_ClientIdleAfterLargePass(benchmark::State& state) {
  const int files = static_cast<int>(size(32000, 500));
  const int edits = static_cast<int>(size(1000, 20));
  for (auto _ : state) {
    std::chrono::steady_clock::time_point filled;
    IdleClient c([&](const fs::path& root) {
      for (int i = 0; i < files; ++i) {
        const fs::path p = root / file_path(i);
        if (i % 100 == 0) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << xorshift_bytes(i, 1024 + (i % 4) * 1024);
      }
      filled = std::chrono::steady_clock::now();
    });
    state.counters["first_pass_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count();
    trigger(c);
    record_rss(state, c.pid(), "idle");
    state.counters["peak_rss_mb"] = status_mb(c.pid(), "VmHWM");

    const fs::path db = c.data() / "own" / "state.fenndb";
    const auto before_idle = fs::file_size(db);
    const double written_idle = written_bytes(c.pid());
    trigger(c);
    const auto idle_pass = fs::file_size(db) - before_idle;
    const double idle_written = written_bytes(c.pid()) - written_idle;
    state.counters["idle_pass_bytes"] = static_cast<double>(idle_pass);
    state.counters["idle_pass_written"] = idle_written;

    const uint64_t committed = c.server().counter("files_committed");
    const auto before = fs::file_size(db);
    const double written_before = written_bytes(c.pid());
    for (int i = 0; i < edits; ++i) {
      const int n = (i * 7919) % files;
      std::ofstream(c.root() / file_path(n), std::ios::binary | std::ios::trunc)
          << xorshift_bytes(n + files, 1024 + (n % 4) * 1024);
    }
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (c.server().counter("files_committed") < committed + static_cast<uint64_t>(edits)) {
      check(std::chrono::steady_clock::now() < until, "edits reaching the server");
      std::this_thread::sleep_for(10ms);
    }
    // The trigger waits out the loop's passes; its own is one that finds
    // nothing, so its bytes are taken off.
    trigger(c);
    const auto grown = fs::file_size(db) - before;
    state.counters["bytes_per_edit"] =
        static_cast<double>(grown > idle_pass ? grown - idle_pass : 0) / static_cast<double>(edits);
    const double written = written_bytes(c.pid()) - written_before;
    state.counters["written_per_edit"] =
        (written > idle_written ? written - idle_written : 0) / static_cast<double>(edits);

    // Other files deleted: the server loses them, the client its records.
    const double written_before_deletes = written_bytes(c.pid());
    for (int i = 0; i < edits; ++i) fs::remove(c.root() / file_path((i * 7919 + 1) % files));
    // The trigger's pass deletes them, or waits out the one that did.
    trigger(c);
    check(c.server().authed("GET", "/files/bench/" + file_path(1)).status == 404, "deletions reaching the server");
    const double written_deletes = written_bytes(c.pid()) - written_before_deletes;
    state.counters["written_per_delete"] =
        (written_deletes > idle_written ? written_deletes - idle_written : 0) / static_cast<double>(edits);
    record_rss(state, c.pid(), "edited");
  }
}
BENCHMARK(BM_ClientIdleAfterLargePass)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fenndb::bench
