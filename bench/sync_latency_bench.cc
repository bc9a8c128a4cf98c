// How long a change takes to reach the other side, with the real client
// executable otherwise idle in front of fenndb-test-server: a 4 KiB file
// written in the folder until the server holds it (the watcher's quiet
// time, a push), and a file written on the server until the folder holds it
// (the event stream, a pull). Each reports p50_ms and p99_ms over its
// samples; the benchmark's own time is their mean.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/client_process.h"
#include "../tests/test_util/test_server.h"
#include "bench_util.h"

namespace fenndb::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

struct LocalAnswer {
  int status = 0;
  std::string body;
};

// One request to the client's local API on a fresh connection.
LocalAnswer local_api(uint16_t port, std::string_view method, const std::string& route, const json& body = nullptr) {
  namespace http = boost::beast::http;
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval limit{120, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> req(http::string_to_verb(method), "/api/v1" + route, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.is_null()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body.dump();
    }
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return {};
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client, its folder and the server, set up as a user would: a
// connection and a bidirectional relationship added through the local API,
// its first pass done.
class IdleClient {
 public:
  IdleClient() {
    fs::create_directories(root_);
    client_ = std::make_unique<app::testing::ClientProcess>(
        tmp_.dir, "client",
        std::vector<std::string>{"start", "--headless", "--port", "0", "--config",
                                 (tmp_.dir / "own/config.yaml").string(), "--database",
                                 (tmp_.dir / "own/state.fenndb").string()});
    auto port = client_->listening_port(60s);
    check(port.has_value(), "client start");
    port_ = *port;
    auto conn = local_api(port_, "POST", "/connections",
                          {{"name", "bench"},
                           {"url", server_.base_url()},
                           {"auth_type", "api_key"},
                           {"api_key", server_.api_key()}});
    check(conn.status == 201 || conn.status == 200, "connection add");
    auto rel = local_api(port_, "POST", "/sync",
                         {{"name", "bench"},
                          {"remote_connection_id", json::parse(conn.body)["id"]},
                          {"remote_path", "/bench"},
                          {"local_path", root_.string()},
                          {"direction", "bidirectional"},
                          {"delete_propagation", {{"local_to_remote", true}, {"remote_to_local", true}}}});
    check(rel.status == 201, "relationship add");
    const std::string id = json::parse(rel.body)["id"];
    // Idle once a trigger is no longer turned away by the first pass.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = local_api(port_, "POST", "/sync/" + id + "/trigger");
      const json j = json::parse(r.body, nullptr, false);
      if (r.status == 200 && !j.is_discarded() && !j.value("already_running", false)) break;
      check(std::chrono::steady_clock::now() < until, "first pass");
      std::this_thread::sleep_for(20ms);
    }
    // The event stream is open, so a server change is heard.
    while (server_.counter("event_streams_live") == 0) {
      check(std::chrono::steady_clock::now() < until, "event stream");
      std::this_thread::sleep_for(5ms);
    }
  }
  ~IdleClient() {
    local_api(port_, "POST", "/shutdown");
    client_->wait(30s);
  }

  const fs::path& root() const { return root_; }
  testing::TestServer& server() { return server_; }

 private:
  TempDir tmp_;
  fs::path root_ = tmp_.dir / "folder";
  testing::TestServer server_;
  std::unique_ptr<app::testing::ClientProcess> client_;
  uint16_t port_ = 0;
};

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
