// How long a change takes to reach the other side, with the real client
// executable otherwise idle in front of fenndb-test-server: a 4 KiB file
// written in the folder until the server holds it (the watcher's quiet
// time, a push), and a file written on the server until the folder holds it
// (the event stream, a pull). Each reports p50_ms and p99_ms over its
// samples; the benchmark's own time is their mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_bench_util.h"

namespace fenndb::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits, polling every half millisecond, until `there` holds; the time since
// `from` in milliseconds.
template <class Pred>
double latency_ms(std::chrono::steady_clock::time_point from, Pred there) {
  const auto until = from + 60s;
  while (!there()) {
    check(std::chrono::steady_clock::now() < until, "change reaching the other side");
    std::this_thread::sleep_for(500us);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// Runs `one(n)` for sample n = 1, 2, ...: it makes one change and returns
// the milliseconds until the other side had it.
template <class One>
void sample(benchmark::State& state, One one) {
  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    ms.push_back(one(++n));
    state.SetIterationTime(ms.back() / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["samples"] = static_cast<double>(ms.size());
}

void BM_SyncLatencyLocalWriteToServer(benchmark::State& state) {
  IdleClient c;
  sample(state, [&](uint64_t n) {
    const std::string name = "local-" + std::to_string(n) + ".bin";
    const std::string text = xorshift_bytes(n, 4096);
    const uint64_t commits = c.server().counter("files_committed") + c.server().counter("files_put");
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream(c.root() / name, std::ios::binary) << text;
    return latency_ms(t0, [&] {
      return c.server().counter("files_committed") + c.server().counter("files_put") > commits &&
             c.server().authed("GET", "/files/bench/" + name).body == text;
    });
  });
}
BENCHMARK(BM_SyncLatencyLocalWriteToServer)->Iterations(size(100, 3))->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncLatencyServerWriteToFolder(benchmark::State& state) {
  IdleClient c;
  sample(state, [&](uint64_t n) {
    const std::string name = "server-" + std::to_string(n) + ".bin";
    const std::string text = xorshift_bytes(n + (1u << 20), 4096);
    const fs::path local = c.root() / name;
    const auto t0 = std::chrono::steady_clock::now();
    auto put = c.server().authed("PUT", "/files/bench/" + name, text, {{"Content-Type", "application/octet-stream"}});
    check(put.status == 201, "server write");
    return latency_ms(t0, [&] { return fs::exists(local) && read_text(local) == text; });
  });
}
BENCHMARK(BM_SyncLatencyServerWriteToFolder)->Iterations(size(100, 3))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench
