// Helpers of the local API tests: a blocking HTTP/1.1 client over loopback
// that sends raw bytes and reads answers, a test state, and a server on
// 127.0.0.1 with a free port.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/app_state.h"
#include "api/route_table.h"
#include "api/server.h"

namespace fenndb::api::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One connection. Reads time out after 10 s so a broken server fails a test
// instead of hanging it.
class Connection {
 public:
  explicit Connection(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_timeout(std::chrono::seconds(10));
  }

  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void set_receive_buffer(int bytes) {
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  // False when the peer closed before everything was written.
  bool send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // The next answer; none when the connection closed (or timed out) first.
  std::optional<Reply> read(bool head_request = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head_request);
    beast::error_code ec;
    beast::http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    Reply r;
    const auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = msg.body();
    return r;
  }

  // Reads the head of a streamed answer; what is left of the stream is
  // returned by read_stream.
  std::optional<Reply> read_head() {
    beast::http::response_parser<beast::http::empty_body> parser;
    beast::error_code ec;
    beast::http::read_header(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    Reply r;
    r.status = parser.get().result_int();
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    return r;
  }

  // Stream bytes until `text` holds `needle` at least `count` times (or the
  // read times out / the peer closes / 30 s pass, as on a stream kept alive
  // that never brings it). Answers everything read so far.
  std::string read_stream_until(std::string_view needle, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (occurrences(stream_, needle) >= count || std::chrono::steady_clock::now() > deadline) return stream_;
      if (buffer_.size() > 0) {
        stream_.append(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        continue;
      }
      char chunk[16384];
      beast::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return stream_;
      stream_.append(chunk, n);
    }
  }
  void clear_stream() { stream_.clear(); }

  // True when the peer closes the connection before `timeout`.
  // Bytes still in flight (events sent before the close) are read past: only
  // the end of the stream counts.
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      set_timeout(left);
      beast::error_code ec;
      socket_.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec) return false;
    }
  }

  static size_t occurrences(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string stream_;
};

// A raw request text. `host` empty leaves Host out.
inline std::string raw_request(std::string_view method, std::string_view target, std::string_view host,
                               std::string_view body = {}, const std::vector<std::string>& headers = {},
                               bool with_length = true) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!host.empty()) out += fmt::format("Host: {}\r\n", host);
  for (const auto& h : headers) out += h + "\r\n";
  if (with_length) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

// The desktop the system routes see in tests: records what it was asked.
struct FakeDesktop {
  std::vector<std::string> opened;
  Result<void, std::string> open_result;
  Result<std::optional<std::string>, std::string> pick_result = std::optional<std::string>();
};

inline AppState test_state(std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>()) {
  AppState s;
  s.config_dir = "/tmp/fenndb-config";
  s.data_dir = "/tmp/fenndb-data";
  s.started_at = std::chrono::steady_clock::now();
  s.events = client::EventBus::create();
  s.autostart_enabled = std::make_shared<std::atomic<bool>>(false);
  s.autostart_changed = std::make_shared<Notify>();
  s.update = std::make_shared<update::UpdateState>();
  s.api_shutdown = std::make_shared<Notify>();
  auto d = std::make_shared<Desktop>();
  d->open_path = [fake](const std::string& p) {
    fake->opened.push_back(p);
    return fake->open_result;
  };
  d->pick_directory = [fake] { return fake->pick_result; };
  s.desktop = d;
  return s;
}

// A server on 127.0.0.1 with a free port.
class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {}) {
    options.bind_address = "127.0.0.1";
    options.port = 0;
    auto s = ApiServer::start(std::move(router), std::move(options));
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return;
    }
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_->port(); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port()); }
  ApiServer& server() { return *server_; }

  // One request on a new connection, Host set to the bound address.
  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             const std::vector<std::string>& headers = {}) {
    Connection c(port());
    c.send(raw_request(method, target, host(), body, headers));
    auto r = c.read(method == "HEAD");
    if (!r) {
      ADD_FAILURE() << "no answer to " << method << " " << target;
      return {};
    }
    return *r;
  }

 private:
  std::unique_ptr<ApiServer> server_;
};

}  // namespace fenndb::api::test
