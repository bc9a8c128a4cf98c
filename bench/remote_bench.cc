// The remote client's request path against the test server on loopback:
// small authorized GETs on one connection (token cached, connection kept
// alive) and the chunk fetch rate, each beside the same route loaded by wrk
// on one connection in the same run. Counters: client and wrk requests per
// second and their ratio (client / wrk).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <regex>

#include "../tests/test_util/test_server.h"
#include "bench_util.h"
#include "remote/remote_client.h"

namespace fenndb::bench {
namespace {

using remote::RemoteClient;

// Measures RemoteClient calls against a local TestServer and sets the rate beside that of wrk.
// Each benchmark starts its own server, connects with that server's address and API key, and makes
// a checked call before its clock starts, so first-time setup is not measured. After the loop,
// wrk_rate runs wrk on the same route with the client's own token, and report stores both rates.
// The two loads run one after the other, so they do not compete for the server.
records::RemoteConnection connection_of(const fenndb::testing::TestServer& s) {
  records::RemoteConnection c;
  c.id = "bench";
  c.name = "bench";
  c.url = s.base_url();
  c.auth_type = records::AuthType::kApiKey;
  c.api_key = s.api_key();
  return c;
}

// wrk on one thread and one connection; requests per second, 0 when wrk is
// missing. `lua` (optional) is a wrk script (for a POST body).
double wrk_rate(const std::string& url, const std::string& auth, const std::string& lua, int seconds) {
  std::string script_arg;
  // Held at function scope because the script must still exist when wrk runs below, after the
  // block that writes it.
  std::unique_ptr<TempDir> dir;
  if (!lua.empty()) {
    dir = std::make_unique<TempDir>();
    auto path = dir->dir / "post.lua";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(lua.c_str(), f);
    std::fclose(f);
    script_arg = " -s " + path.string();
  }
  std::string cmd = "wrk -t1 -c1 -d" + std::to_string(seconds) + "s -H 'Authorization: " + auth + "'" +
                    script_arg + " '" + url + "' 2>/dev/null";
  // popen starts a shell, so it succeeds even when wrk is missing. The output is then empty, the
  // search below finds nothing and the result is 0.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::smatch m;
  // A line such as "Requests/sec:  12345.67" yields 12345.67.
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  return 0;
}

void report(benchmark::State& state, double client_rate, double wrk) {
  state.counters["client_req_per_s"] = client_rate;
  state.counters["wrk_req_per_s"] = wrk;
  // Without a wrk rate the ratio is reported as 0, which avoids a division by zero.
  state.counters["ratio_client_to_wrk"] = wrk > 0 ? client_rate / wrk : 0;
}

void BM_RemoteAuthorizedGet(benchmark::State& state) {
  fenndb::testing::TestServer server;
  RemoteClient client(connection_of(server), remote::new_app_http_client(), remote::new_token_slot());
  check(client.get_blob_config().ok(), "first blob config");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto config = client.get_blob_config();
    if (!config) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(config);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) / secs;
  // Taken from the client after the loop, so wrk needs no sign-in of its own.
  auto token = client.get_jwt().value_or("");
  report(state, rate, wrk_rate(server.base_url() + "/blobs/config", token, "", small() ? 1 : 3));
  state.SetItemsProcessed(state.iterations());
}
// Much of a request is spent waiting, which CPU time would not count, so the benchmark goes by
// wall-clock time.
BENCHMARK(BM_RemoteAuthorizedGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RemoteChunkFetch(benchmark::State& state) {
  fenndb::testing::TestServer server;
  RemoteClient client(connection_of(server), remote::new_app_http_client(), remote::new_token_slot());
  auto config = client.get_blob_config();
  check(config.ok(), "blob config");
  const int64_t chunks = size(256, 8);
  const size_t chunk_bytes = static_cast<size_t>(size(64 << 10, 4 << 10));
  std::vector<std::string> hashes;
  for (int64_t i = 0; i < chunks; ++i) {
    auto bytes = std::make_shared<std::string>(chunk_bytes, static_cast<char>('a' + i % 26));
    // Overwrites the first 8 bytes with the index, because chunks 0 and 26 are both filled with
    // 'a' and would otherwise share one hash. It must come before the hash is taken.
    std::memcpy(bytes->data(), &i, sizeof i);
    // The prefix comes from the server's configuration, so the client names the chunk by the
    // server's rule.
    std::string h = remote::chunk_hash_hex(as_bytes(config->chunk_hash_prefix), as_bytes(*bytes));
    check(client.upload_chunk(h, bytes).ok(), "chunk upload");
    hashes.push_back(h);
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto got = client.fetch_chunks(hashes, config->chunk_size);
    if (got.error || got.chunks.size() != hashes.size()) state.SkipWithError("fetch failed");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Uses the real chunk length, not config->chunk_size. A full run fetches 256 chunks of 64 KiB,
  // or 16 MiB, per iteration.
  state.SetBytesProcessed(state.iterations() * chunks * static_cast<int64_t>(chunk_bytes));
  // Counts fetch_chunks calls, each for the whole hash list, to match the wrk request, whose body
  // names the same hashes.
  double rate = static_cast<double>(state.iterations()) / secs;
  std::string body = nlohmann::json{{"hashes", hashes}}.dump();
  // Lua's double brackets take the JSON as it stands, with no escaping of its quotes. They end at
  // the first "]]", which this body does not contain: its array closes with "]}".
  std::string lua = "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.body = [[" +
                    body + "]]\n";
  report(state, rate, wrk_rate(server.base_url() + "/sync/chunks", client.get_jwt().value_or(""), lua,
                               small() ? 1 : 3));
}
BENCHMARK(BM_RemoteChunkFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenndb::bench
