// The connection proxy route under load: wrk against
// GET /api/v1/connections/{id}/proxy/files/{f} for a 4 KiB and a 1 MiB file,
// and in the same run wrk straight to the test server for the same file (the
// reference: what the server alone serves on this machine). Reports req/s
// and MB/s of both and their ratios. Needs wrk (tools/setup-deps.sh);
// without it the benchmark is skipped with a message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/app_state.h"
#include "api/route_table.h"
#include "api/server.h"
#include "bench_util.h"
#include "client/config_store.h"
#include "client/state_db.h"
#include "../tests/test_util/test_server.h"

namespace fenndb::api {
namespace {

struct WrkFigures {
  bool ok = false;
  double req_per_s = 0;
  double mb_per_s = 0;
};

double to_mb(double value, const std::string& unit) {
  if (unit == "GB") return value * 1024;
  if (unit == "MB") return value;
  if (unit == "KB") return value / 1024;
  return value / (1024.0 * 1024.0);  // bytes
}

WrkFigures wrk(const std::string& url, int connections, int seconds) {
  const std::string cmd =
      fmt::format("wrk -t{} -c{} -d{}s {} 2>&1", std::min(connections, 4), connections, seconds, url);
  WrkFigures r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  bool rps = false, transfer = false;
  while (fgets(line, sizeof line, p)) {
    double v = 0;
    char unit[8] = {};
    if (std::sscanf(line, "Requests/sec: %lf", &v) == 1) {
      r.req_per_s = v;
      rps = true;
    }
    if (std::sscanf(line, "Transfer/sec: %lf%7s", &v, unit) == 2) {
      r.mb_per_s = to_mb(v, unit);
      transfer = true;
    }
    // Any non-2xx answer means the figures measure failures.
    if (std::string_view(line).find("Non-2xx") != std::string_view::npos) rps = false;
  }
  r.ok = pclose(p) == 0 && rps && transfer;
  return r;
}

void BM_ProxyGet(benchmark::State& state) {
  if (std::system("command -v wrk > /dev/null 2>&1") != 0) {
    state.SkipWithError("wrk is not installed (tools/setup-deps.sh)");
    return;
  }
  const size_t file_size = static_cast<size_t>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const int seconds = bench::small() ? 1 : 10;

  testing::TestServer upstream;
  bench::check(upstream.authed("PUT", "/files/bench/f.bin", std::string(file_size, 'p')).status / 100 == 2,
               "PUT /files/bench/f.bin");
  bench::TempDir dir;
  auto started = start_api_server(dir.dir / "config.yaml", dir.dir / "state.fenndb");
  bench::check(started.ok(), "start_api_server");
  AppState app = std::move(*started);
  bench::check(client::update_config(*app.config,
                                     [&](records::ClientConfig& c) -> client::ClientResult<void> {
                                       records::RemoteConnection conn;
                                       conn.id = "c1";
                                       conn.name = "bench";
                                       conn.url = upstream.base_url();
                                       conn.auth_type = records::AuthType::kApiKey;
                                       conn.api_key = upstream.api_key();
                                       c.connections.push_back(conn);
                                       return {};
                                     })
                   .ok(),
               "add connection");
  ServerOptions o;
  o.port = 0;
  o.io_threads = 4;
  auto server = ApiServer::start(build_api_router(app), o);
  bench::check(server.ok(), "ApiServer::start");

  const std::string via_proxy =
      fmt::format("http://127.0.0.1:{}/api/v1/connections/c1/proxy/files/bench/f.bin", (*server)->port());
  // wrk sends the raw key, which the server takes as a Bearer value, the
  // same credential check the proxy's token goes through.
  const std::string direct = fmt::format("-H 'Authorization: Bearer {}' {}/files/bench/f.bin", upstream.api_key(),
                                         upstream.base_url());
  WrkFigures ours, ref;
  for (auto _ : state) {
    ours = wrk(via_proxy, connections, seconds);
    ref = wrk(direct, connections, seconds);
    state.SetIterationTime(2.0 * seconds);
  }
  server->reset();
  (void)client::shutdown_state_db(*app.state_db);
  if (!ours.ok || !ref.ok) {
    state.SkipWithError("wrk failed");
    return;
  }
  state.counters["req_per_s"] = ours.req_per_s;
  state.counters["mb_per_s"] = ours.mb_per_s;
  state.counters["ref_req_per_s"] = ref.req_per_s;
  state.counters["ref_mb_per_s"] = ref.mb_per_s;
  state.counters["ratio_req_per_s"] = ours.req_per_s / std::max(ref.req_per_s, 1e-9);
  state.counters["ratio_mb_per_s"] = ours.mb_per_s / std::max(ref.mb_per_s, 1e-9);
}
BENCHMARK(BM_ProxyGet)
    ->Args({4 << 10, 1})
    ->Args({4 << 10, 16})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fenndb::api
