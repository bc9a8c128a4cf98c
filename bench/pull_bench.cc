// Pull throughput from fenndb-test-server on loopback into an empty folder:
// one 1 GiB file in 256 KiB chunks, and 10,000 files of 4 KiB, beside the
// same bytes fetched by libcurl (one reused handle, plain GETs, no checks)
// in the same run. Counters: MB/s, files/s, peak resident memory above the
// start of the run, the ratio to curl's time (x_curl, lower is better) and
// the client's CPU time (user and system, every thread of this process; the
// server runs in its own) per byte pulled (cpu_ns_per_byte).
// FENNDB_BENCH_SMALL=1: 4 MiB and 200 files. Last, passes over the small
// files once one of them cannot be pulled.
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/test_util/test_server.h"
#include "bench_util.h"
#include "client/state_db.h"
#include "sync/chunk_codec.h"
#include "sync/pull/pull_remote.h"

namespace fenndb::bench {
namespace {

constexpr uint64_t kChunk = 256 * 1024;

uint64_t big_bytes() { return static_cast<uint64_t>(size(1ll << 30, 4ll << 20)); }
int small_files() { return static_cast<int>(size(10000, 200)); }

// Deterministic, incompressible bytes for chunk i.
std::string chunk_bytes(uint64_t i, uint64_t n) { return xorshift_bytes(i, n); }

// One server for the whole run, filled once.
struct Fixture {
  fenndb::testing::TestServer server;
  Fixture() {
    const uint64_t total = big_bytes();
    std::vector<std::string> names;
    for (uint64_t off = 0, i = 0; off < total; off += kChunk, ++i) {
      const std::string bytes = chunk_bytes(i, std::min(kChunk, total - off));
      const std::string name = sync::chunk_hash_hex("chunk:", as_bytes(bytes));
      const auto r = server.authed("PUT", "/blobs/chunks/" + name, bytes,
                                   {{"Content-Type", "application/octet-stream"}});
      check(r.status / 100 == 2, "chunk upload");
      names.push_back(name);
    }
    const nlohmann::json commit = {{"files", {{{"path", "/big/file.bin"}, {"chunks", names}}}}};
    check(server.authed("POST", "/blobs/commit", commit.dump()).status / 100 == 2, "blob commit");
    for (int i = 0; i < small_files(); ++i) {
      const auto r = server.authed("PUT", "/files/small/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
                                   chunk_bytes(1'000'000 + static_cast<uint64_t>(i), 4096),
                                   {{"Content-Type", "application/octet-stream"}});
      check(r.status == 201, "small file upload");
    }
  }
};

// None when the server binary is not there (a build of the benchmark
// alone); the benchmarks then say so and measure nothing.
Fixture* fixture() {
  static std::unique_ptr<Fixture> f = []() -> std::unique_ptr<Fixture> {
    try {
      return std::make_unique<Fixture>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pull_bench: %s\n", e.what());
      return nullptr;
    }
  }();
  return f.get();
}

double g_curl_big_s = 0, g_curl_small_s = 0;

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

size_t write_to_file(char* p, size_t s, size_t n, void* user) {
  return std::fwrite(p, s, n, static_cast<FILE*>(user));
}

// GETs every path into files below `dir` on one reused handle.
void curl_fetch(const std::string& base, const std::vector<std::string>& paths, const std::filesystem::path& dir,
                const std::string& key) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + key).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_file);
  for (const auto& p : paths) {
    const auto out = dir / p.substr(1);
    std::filesystem::create_directories(out.parent_path());
    FILE* f = std::fopen(out.c_str(), "wb");
    curl_easy_setopt(h, CURLOPT_URL, (base + "/files" + p).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    check(curl_easy_perform(h) == CURLE_OK, "curl GET");
    std::fclose(f);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

std::vector<std::string> small_paths() {
  std::vector<std::string> out;
  for (int i = 0; i < small_files(); ++i)
    out.push_back("/small/d" + std::to_string(i % 100) + "/f" + std::to_string(i));
  return out;
}

void run_curl(benchmark::State& state, const std::vector<std::string>& paths, uint64_t bytes, double& out_s) {
  if (fixture() == nullptr) return state.SkipWithError("fenndb-test-server not found");
  Fixture& fx = *fixture();
  uint64_t peak = 0;
  double total = 0;
  for (auto _ : state) {
    TempDir dir;
    RssSampler rss;
    const auto t0 = std::chrono::steady_clock::now();
    curl_fetch(fx.server.base_url(), paths, dir.dir, fx.server.api_key());
    const double s = seconds_since(t0);
    peak = std::max(peak, rss.stop());
    total += s;
    state.SetIterationTime(s);
  }
  out_s = total / static_cast<double>(state.iterations());
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / out_s;
  state.counters["files/s"] = static_cast<double>(paths.size()) / out_s;
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1e6;
}

void run_pull(benchmark::State& state, const std::string& remote_path, uint64_t files, uint64_t bytes,
              double reference_s) {
  if (fixture() == nullptr) return state.SkipWithError("fenndb-test-server not found");
  Fixture& fx = *fixture();
  records::RemoteConnection conn;
  conn.id = "bench";
  conn.url = fx.server.base_url();
  conn.auth_type = records::AuthType::kApiKey;
  conn.api_key = fx.server.api_key();
  auto http = std::make_shared<remote::HttpClient>();
  uint64_t peak = 0;
  double total = 0, cpu = 0;
  for (auto _ : state) {
    TempDir dir;
    auto db = client::open_state_db(dir.dir / "state.fenndb");
    check(db.ok(), "state database");
    records::SyncRelationship rel;
    rel.id = "bench";
    rel.name = "bench";
    rel.remote_connection_id = "bench";
    rel.remote_path = remote_path;
    rel.local_path = (dir.dir / "local").string();
    remote::JwtCache jwt;
    RssSampler rss;
    const double cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sync::pull_relationship(*db, conn, rel, {rel}, http, jwt);
    const double s = seconds_since(t0);
    cpu += process_cpu_s() - cpu0;
    peak = std::max(peak, rss.stop());
    check(r.ok() && r->files_pulled == files && r->files_failed == 0, "pull");
    (void)client::shutdown_state_db(*db);
    total += s;
    state.SetIterationTime(s);
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / mean;
  state.counters["files/s"] = static_cast<double>(files) / mean;
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(bytes);
  if (reference_s > 0) state.counters["x_curl"] = mean / reference_s;
}

void BM_PullBigCurl(benchmark::State& state) {
  run_curl(state, {"/big/file.bin"}, big_bytes(), g_curl_big_s);
}
void BM_PullBig(benchmark::State& state) { run_pull(state, "/big/", 1, big_bytes(), g_curl_big_s); }
void BM_PullSmallCurl(benchmark::State& state) {
  run_curl(state, small_paths(), 4096ull * static_cast<uint64_t>(small_files()), g_curl_small_s);
}
void BM_PullSmall(benchmark::State& state) {
  run_pull(state, "/small/", static_cast<uint64_t>(small_files()), 4096ull * static_cast<uint64_t>(small_files()),
           g_curl_small_s);
}

// Passes over 10,000 unchanged files (200 small) with one file among them
// the folder cannot take (a name longer than a folder entry may be): after
// the first pass, what each further pass writes. Counters: bytes written
// per pass and the pass's time.
void BM_PullPassesWithOneUnpullableFile(benchmark::State& state) {
  if (fixture() == nullptr) return state.SkipWithError("fenndb-test-server not found");
  Fixture& fx = *fixture();
  static const bool added = [&] {
    const auto r = fx.server.authed("PUT", "/files/small/" + std::string(256, 'n'), "unpullable",
                                    {{"Content-Type", "application/octet-stream"}});
    check(r.status == 201, "unpullable file upload");
    return true;
  }();
  (void)added;
  records::RemoteConnection conn;
  conn.id = "bench";
  conn.url = fx.server.base_url();
  conn.auth_type = records::AuthType::kApiKey;
  conn.api_key = fx.server.api_key();
  auto http = std::make_shared<remote::HttpClient>();
  TempDir dir;
  auto db = client::open_state_db(dir.dir / "state.fenndb");
  check(db.ok(), "state database");
  records::SyncRelationship rel;
  rel.id = "bench";
  rel.name = "bench";
  rel.remote_connection_id = "bench";
  rel.remote_path = "/small/";
  rel.local_path = (dir.dir / "local").string();
  remote::JwtCache jwt;
  check(sync::pull_relationship(*db, conn, rel, {rel}, http, jwt).ok(), "first pass");
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sync::pull_relationship(*db, conn, rel, {rel}, http, jwt);
    state.SetIterationTime(seconds_since(t0));
    check(r.ok(), "pass");
    bytes += r->total_bytes;
  }
  (void)client::shutdown_state_db(*db);
  state.counters["bytes_per_pass"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// The reference runs first so each pull can report its ratio.
BENCHMARK(BM_PullBigCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PullBig)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PullSmallCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PullSmall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PullPassesWithOneUnpullableFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace fenndb::bench
