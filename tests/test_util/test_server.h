// TestServer: runs fenndb-test-server as a child process for one test (or
// one fixture), on 127.0.0.1 with a port the server picks, so suites run in
// parallel. Header-only; needs Boost.Beast (header-only), nlohmann-json and
// fenndb_platform (BLAKE3, for chunk_name and content_hash).
//
//   fenndb::testing::TestServer server;          // starts and waits for it
//   std::string url = server.base_url();         // "http://127.0.0.1:PORT"
//   server.add_fault({{"path", "/blobs/commit"}, {"status", 503}, {"times", 1}});
//   auto log = server.requests();                // what the client sent
//   uint64_t n = server.counter("token_exchanges");
//   // destructor: SIGTERM, then SIGKILL after 5 s; the data folder goes
//
// Finding the binary, first hit wins: the environment variable
// FENNDB_TEST_SERVER_BIN; the compile definition FENNDB_TEST_SERVER_BIN
// (tools/CMakeLists.txt sets it, and builds the server first, for the
// suites that use it); tools/test_server/fenndb-test-server in the folder
// of the running executable or any of its four parents (the build tree).
//
// The control routes (faults, requests, counters, tokens, events) are
// described in tools/test_server/README.md.
//
// Thread safety: one TestServer belongs to one thread; the HTTP helpers may
// be called from several threads at once. The server is started with
// PR_SET_PDEATHSIG, so it dies with the thread that started it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::testing {

// The server's name of a chunk: BLAKE3("chunk:" + bytes) in hex, as
// /blobs/config describes it.
inline std::string chunk_name(std::string_view data) {
  Hash32 h = blake3({as_bytes(std::string_view("chunk:")), as_bytes(data)});
  return to_hex(ByteView(h.data(), h.size()));
}
// A file's content hash: BLAKE3 of its bytes in hex.
inline std::string content_hash(std::string_view data) {
  Hash32 h = blake3(as_bytes(data));
  return to_hex(ByteView(h.data(), h.size()));
}

// One answer of the server.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
  // The body as JSON; throws nlohmann::json::parse_error when it is not.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct TestServerOptions {
  std::string api_key = "test-api-key";
  bool no_auth = false;  // accept every request without credentials
  // Where the database lives; empty: a fresh temporary folder, removed at
  // the end. A given folder is kept.
  std::filesystem::path data_dir;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_timeout{30000};
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {}) : options_(std::move(options)) {
    if (options_.data_dir.empty()) {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "fenndb-test-server-data-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("TestServer: mkdtemp failed");
      data_dir_ = tmpl;
      own_dir_ = true;
    } else {
      data_dir_ = options_.data_dir;
    }
    start();
  }
  ~TestServer() {
    stop();
    if (own_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(data_dir_, ec);
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& api_key() const { return options_.api_key; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }

  // Ends the server (SIGTERM, SIGKILL after 5 s). Safe to call twice.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill_hard();
  }
  // SIGKILL now, without the engine's shutdown.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops and starts again on the same data folder (the port changes).
  void restart() {
    stop();
    start();
  }

  // --- Plain HTTP ---------------------------------------------------------
  // One request on a fresh connection; nothing is added but Host,
  // Content-Length and, from `authed`, "Authorization: Bearer {api key}".
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req(http::string_to_verb(method), std::string(target), 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::string(body);
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (method == "HEAD") parser.skip(true);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec || !parser.is_done()) {
      throw std::runtime_error("TestServer: " + std::string(method) + " " + std::string(target) +
                               ": " + ec.message());
    }
    const auto& res = parser.get();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return out;
  }
  HttpReply authed(std::string_view method, std::string_view target, std::string_view body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("Authorization", "Bearer " + options_.api_key);
    if (!body.empty() && std::none_of(headers.begin(), headers.end(), [](const auto& h) {
          return boost::beast::iequals(h.first, "Content-Type");
        })) {
      headers.emplace_back("Content-Type", "application/json");
    }
    return request(method, target, body, headers);
  }

  // --- Control ------------------------------------------------------------
  // Adds a fault rule (README.md: method, path, exact, times, delay_ms,
  // status, body, headers, redirect, location, cut_body, stream,
  // close_after_frames, drop, unauthorized_next, endless, drip_ms, hold; stream:
  // stall, close, mute); returns its id.
  uint64_t add_fault(const nlohmann::json& rule) const {
    return control("POST", "/_control/faults", rule.dump())["ids"][0].get<uint64_t>();
  }
  void remove_fault(uint64_t id) const { control("DELETE", "/_control/faults/" + std::to_string(id)); }
  void clear_faults() const { control("DELETE", "/_control/faults"); }
  // Every logged request, oldest first: [{seq, method, target,
  // headers: [[name, value], ...], body, body_size, status}, ...].
  nlohmann::json requests() const { return control("GET", "/_control/requests"); }
  void clear_requests() const { control("DELETE", "/_control/requests"); }
  // Counters by name (README.md lists them); a counter never counted is 0.
  nlohmann::json counters() const { return control("GET", "/_control/counters"); }
  uint64_t counter(std::string_view name) const {
    nlohmann::json c = counters();
    auto it = c.find(std::string(name));
    return it == c.end() ? 0 : it->get<uint64_t>();
  }
  void reset_counters() const { control("DELETE", "/_control/counters"); }
  // Every token issued so far is refused from now on (the raw key still works).
  void revoke_tokens() const { control("POST", "/_control/tokens/revoke"); }
  // The current root hash (hex), as /sync/diff reports it.
  std::string root_hash() const { return control("GET", "/_control/head")["root_hash"]; }
  // Sends an event to every open event stream: {"event_type": ..., "entries": [...]}.
  // Returns how many streams the server still held (a stream the client has
  // closed is dropped at the first write that fails).
  uint64_t publish_event(const nlohmann::json& event) const {
    return control("POST", "/_control/events", event.dump())["subscribers"].get<uint64_t>();
  }
  // Ends every event stream open now (within 200 ms).
  void close_event_streams() const { control("POST", "/_control/events/close"); }
  // A request caught by a {"hold": true} rule waits before it has any
  // effect: wait_held() returns once one does (throws after 30 s), and
  // release_holds() lets every held one go on.
  void wait_held() const { control("POST", "/_control/holds/wait"); }
  void release_holds() const { control("POST", "/_control/holds/release"); }
  // Writes `frame` as it is to every open event stream.
  void publish_raw_frame(std::string_view frame) const {
    control("POST", "/_control/events", nlohmann::json{{"raw", frame}}.dump());
  }

  // The server binary (see the top of this file); throws when none is found.
  static std::filesystem::path binary_path() {
    if (const char* env = std::getenv("FENNDB_TEST_SERVER_BIN"); env && *env) return env;
#ifdef FENNDB_TEST_SERVER_BIN
    if (std::filesystem::exists(FENNDB_TEST_SERVER_BIN)) return FENNDB_TEST_SERVER_BIN;
#endif
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (int up = 0; up <= 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
      auto candidate = dir / "tools" / "test_server" / "fenndb-test-server";
      if (std::filesystem::exists(candidate)) return candidate;
    }
    throw std::runtime_error("TestServer: fenndb-test-server not found; build it or set FENNDB_TEST_SERVER_BIN");
  }

 private:
  nlohmann::json control(std::string_view method, const std::string& target,
                         std::string_view body = {}) const {
    HttpReply r = request(method, target, body, {{"Content-Type", "application/json"}});
    if (r.status != 200) {
      throw std::runtime_error("TestServer: control " + target + " answered " +
                               std::to_string(r.status) + ": " + r.body);
    }
    return r.json();
  }

  void start() {
    const std::string bin = binary_path().string();
    std::vector<std::string> args = {bin, "--data-dir", data_dir_.string(), "--api-key",
                                     options_.api_key};
    if (options_.no_auth) args.push_back("--no-auth");
    for (const std::string& a : options_.extra_args) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server's logs go to the test's standard error; warnings only,
    // unless the test run asks for more.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    if (std::getenv("FENNDB_LOG") == nullptr) env_text.emplace_back("FENNDB_LOG=warn");
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("TestServer: pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("TestServer: fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    const auto until = std::chrono::steady_clock::now() + options_.start_timeout;
    const std::string key = "FENNDB_TEST_SERVER_PORT=";
    auto have_line = [&] {
      const size_t k = out.find(key);
      return k != std::string::npos && out.find('\n', k) != std::string::npos;
    };
    while (!have_line()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::close(fds[0]);
        kill_hard();
        throw std::runtime_error("TestServer: no port from " + bin);
      }
      char buf[256];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[0]);
        kill_hard();
        throw std::runtime_error("TestServer: " + bin + " ended before it printed its port");
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    const size_t at = out.find(key) + key.size();
    port_ = static_cast<uint16_t>(std::stoi(out.substr(at, out.find('\n', at) - at)));
    // Ready once the control routes answer (the engine is open by then).
    for (;;) {
      try {
        if (request("GET", "/_control/health").status == 200) return;
      } catch (const std::exception&) {
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("TestServer: " + bin + " exited during start-up");
      }
      if (std::chrono::steady_clock::now() > until) {
        kill_hard();
        throw std::runtime_error("TestServer: " + bin + " did not become ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TestServerOptions options_;
  std::filesystem::path data_dir_;
  bool own_dir_ = false;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace fenndb::testing
