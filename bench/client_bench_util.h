// The real client executable in front of fenndb-test-server, set up as a
// user would: a connection and a bidirectional relationship added through
// the local API, its first pass done. Shared by the benchmarks that drive
// the client from outside.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/client_process.h"
#include "../tests/test_util/test_server.h"
#include "bench_util.h"

namespace fenndb::bench {

namespace client_bench {
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

struct LocalAnswer {
  int status = 0;
  std::string body;
};

// One request to the client's local API on a fresh connection.
inline LocalAnswer local_api(uint16_t port, std::string_view method, const std::string& route, const json& body = nullptr) {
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

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client, its folder and the server, set up as a user would: a
// connection and a bidirectional relationship added through the local API,
// its first pass done.
class IdleClient {
 public:
  // `fill` writes the folder's files before the client starts.
  explicit IdleClient(const std::function<void(const fs::path&)>& fill = {}) {
    fs::create_directories(root_);
    if (fill) fill(root_);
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
    id_ = json::parse(rel.body)["id"];
    const std::string& id = id_;
    // Idle once a trigger is no longer turned away by the first pass.
    const auto until = std::chrono::steady_clock::now() + 3600s;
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
  const fs::path& data() const { return tmp_.dir; }
  testing::TestServer& server() { return server_; }
  pid_t pid() const { return client_->pid(); }
  uint16_t port() const { return port_; }
  const std::string& relationship_id() const { return id_; }

 private:
  TempDir tmp_;
  fs::path root_ = tmp_.dir / "folder";
  testing::TestServer server_;
  std::unique_ptr<app::testing::ClientProcess> client_;
  uint16_t port_ = 0;
  std::string id_;
};

}  // namespace client_bench

using client_bench::IdleClient;
using client_bench::local_api;
using client_bench::read_text;

}  // namespace fenndb::bench
