// The content route streaming one large file: 1 GiB through the local API
// from fenndb-test-server (source=remote) beside libcurl fetching the same
// file straight from the test server, and 1 GiB from the local folder
// beside `cat` reading it, all in the same run. Counters: MB/s of each, the
// ratio of the route's time to the reference's (x_ref, lower is better) and
// the client's peak resident memory above the start of the run.
// FENNDB_BENCH_SMALL=1: 4 MiB.
#include <curl/curl.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/test_util/test_server.h"
#include "api/app_state.h"
#include "api/route_table.h"
#include "api/server.h"
#include "bench_util.h"
#include "client/config_store.h"
#include "sync/chunk_codec.h"

namespace fenndb::bench {
namespace {

constexpr uint64_t kContentChunk = 256 * 1024;

uint64_t file_bytes() { return static_cast<uint64_t>(size(1ll << 30, 4ll << 20)); }

// Other bytes than the pull benchmark's chunks, so the two never share a
// chunk on a server.
std::string content_chunk_bytes(uint64_t i, uint64_t n) { return xorshift_bytes(i + (1ull << 40), n); }

struct ContentFixture {
  fenndb::testing::TestServer server;
  TempDir dir;
  api::AppState state;
  std::unique_ptr<api::ApiServer> api;
  std::filesystem::path local_file;

  ContentFixture() {
    const uint64_t total = file_bytes();
    const auto local = dir.dir / "local";
    std::filesystem::create_directories(local);
    local_file = local / "big.bin";
    std::ofstream out(local_file, std::ios::binary);
    std::vector<std::string> names;
    for (uint64_t off = 0, i = 0; off < total; off += kContentChunk, ++i) {
      const std::string bytes = content_chunk_bytes(i, std::min(kContentChunk, total - off));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      const std::string name = sync::chunk_hash_hex("chunk:", as_bytes(bytes));
      check(server.authed("PUT", "/blobs/chunks/" + name, bytes, {{"Content-Type", "application/octet-stream"}})
                    .status / 100 == 2,
            "chunk upload");
      names.push_back(name);
    }
    out.close();
    const nlohmann::json commit = {{"files", {{{"path", "/docs/big.bin"}, {"chunks", names}}}}};
    check(server.authed("POST", "/blobs/commit", commit.dump()).status / 100 == 2, "blob commit");

    auto started = api::start_api_server(dir.dir / "config.yaml", dir.dir / "state.fenndb");
    check(started.ok(), "api state");
    state = std::move(*started);
    auto added = client::update_config(*state.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::RemoteConnection conn;
      conn.id = "c1";
      conn.name = "bench";
      conn.url = server.base_url();
      conn.auth_type = records::AuthType::kApiKey;
      conn.api_key = server.api_key();
      c.connections.push_back(conn);
      records::SyncRelationship r;
      r.id = "r1";
      r.name = "bench";
      r.remote_connection_id = "c1";
      r.remote_path = "/docs";
      r.local_path = local.string();
      c.relationships.push_back(r);
      return {};
    });
    check(added.ok(), "config");
    api::ServerOptions options;
    options.port = 0;
    auto s = api::ApiServer::start(api::build_api_router(state), options);
    check(s.ok(), "api server");
    api = std::move(*s);
  }
  std::string api_url(std::string_view query) const {
    return "http://127.0.0.1:" + std::to_string(api->port()) + "/api/v1/files/r1/big.bin" + std::string(query);
  }
};

// Built once and never destroyed: taking the local API state down during
// the process's exit corrupts the TLS library's exit-time cleanup. At exit
// only the server process and the two folders go.
ContentFixture* content_fixture() {
  static ContentFixture* f = []() -> ContentFixture* {
    try {
      auto* made = new ContentFixture();
      static ContentFixture* at_exit = made;
      std::atexit([] {
        std::error_code ec;
        at_exit->server.stop();
        std::filesystem::remove_all(at_exit->server.data_dir(), ec);
        std::filesystem::remove_all(at_exit->dir.dir, ec);
      });
      return made;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "file_content_bench: %s\n", e.what());
      return nullptr;
    }
  }();
  return f;
}

size_t count_bytes(char*, size_t size, size_t n, void* counter) {
  *static_cast<uint64_t*>(counter) += size * n;
  return size * n;
}

// One GET read to the end and thrown away; the byte count.
uint64_t fetch(const std::string& url, const std::string& auth) {
  CURL* h = curl_easy_init();
  curl_slist* headers = auth.empty() ? nullptr : curl_slist_append(nullptr, ("Authorization: " + auth).c_str());
  uint64_t n = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &n);
  check(curl_easy_perform(h) == CURLE_OK, "curl GET");
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return n;
}

double timed(const std::function<void()>& fn) {
  const auto t = std::chrono::steady_clock::now();
  fn();
  return seconds_since(t);
}

void report_content(benchmark::State& state, double route_s, double ref_s, uint64_t peak) {
  const double mb = static_cast<double>(file_bytes()) / 1e6;
  state.counters["route_MB_per_s"] = mb / route_s;
  state.counters["ref_MB_per_s"] = mb / ref_s;
  state.counters["x_ref"] = route_s / ref_s;
  state.counters["client_peak_rss_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_ContentRouteFromServer(benchmark::State& state) {
  ContentFixture* f = content_fixture();
  if (!f) {
    state.SkipWithError("fenndb-test-server not found");
    return;
  }
  const std::string direct = f->server.base_url() + "/files/docs/big.bin";
  const std::string auth = "Bearer " + f->server.api_key();
  for (auto _ : state) {
    double ref_s = timed([&] { check(fetch(direct, auth) == file_bytes(), "direct length"); });
    RssSampler sampler;
    double route_s = timed([&] { check(fetch(f->api_url("?source=remote"), "") == file_bytes(), "route length"); });
    report_content(state, route_s, ref_s, sampler.stop());
  }
}
BENCHMARK(BM_ContentRouteFromServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ContentRouteFromLocalFolder(benchmark::State& state) {
  ContentFixture* f = content_fixture();
  if (!f) {
    state.SkipWithError("fenndb-test-server not found");
    return;
  }
  const std::string cat = "cat '" + f->local_file.string() + "' > /dev/null";
  for (auto _ : state) {
    double ref_s = timed([&] { check(std::system(cat.c_str()) == 0, "cat"); });
    RssSampler sampler;
    double route_s = timed([&] { check(fetch(f->api_url(""), "") == file_bytes(), "route length"); });
    report_content(state, route_s, ref_s, sampler.stop());
  }
}
BENCHMARK(BM_ContentRouteFromLocalFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace fenndb::bench
