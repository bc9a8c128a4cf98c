// ScriptServer: a small HTTP/1.1 server on 127.0.0.1 for the remote tests.
// Each request is answered by the test's handler, which sees the request as
// it arrived on the wire (method, target, headers, body) and returns a reply:
// a status with headers and body, or a fault (close the connection at once,
// stall without answering, or write raw bytes). Every request is recorded.
//
// It stands in for a FennDB server in the unit tests of the transport, the
// redirect rules and the error mapping; the end-to-end tests use the real
// test server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fenndb::remote::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
  enum class Fault { kNone, kClose, kStall, kRaw };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fault fault = Fault::kNone;
  std::string raw;  // for kRaw
  // kRaw: written after `tail_delay`, then the connection is closed.
  std::string raw_tail;
  std::chrono::milliseconds tail_delay{0};

  static Reply json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static Reply redirect(int status, std::string location) { return {status, {{"Location", std::move(location)}}, {}}; }
  static Reply close() { Reply r; r.fault = Fault::kClose; return r; }
  static Reply stall() { Reply r; r.fault = Fault::kStall; return r; }
};

class ScriptServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit ScriptServer(Handler handler = {}) : handler_(std::move(handler)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept() is woken by a connection, not by close().
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      thread_.join();
    }
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard g(mu_);
      for (auto& s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec), s->close(ec);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  void set_handler(Handler h) {
    std::lock_guard g(mu_);
    handler_ = std::move(h);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard g(mu_);
    return seen_;
  }
  size_t count(const std::string& target_prefix) const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& r : seen_) n += r.target.rfind(target_prefix, 0) == 0;
    return n;
  }
  size_t connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(acceptor_.get_executor());
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stop_) return;
      ++accepted_;
      std::lock_guard g(mu_);
      sockets_.push_back(sock);
      conns_.emplace_back([this, sock] { serve(sock); });
    }
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      boost::system::error_code ec;
      http::read(*sock, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      SeenRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(f.value());
      }
      seen.body = req.body();
      seen.chunked = req.chunked();
      Handler h;
      {
        std::lock_guard g(mu_);
        seen_.push_back(seen);
        h = handler_;
      }
      Reply reply = h ? h(seen) : Reply{};
      if (reply.fault == Reply::Fault::kClose) {
        sock->set_option(boost::asio::socket_base::linger(true, 0), ec);  // RST
        sock->close(ec);
        return;
      }
      if (reply.fault == Reply::Fault::kStall) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      if (reply.fault == Reply::Fault::kRaw) {
        boost::asio::write(*sock, boost::asio::buffer(reply.raw), ec);
        if (!reply.raw_tail.empty()) {
          std::this_thread::sleep_for(reply.tail_delay);
          boost::asio::write(*sock, boost::asio::buffer(reply.raw_tail), ec);
        }
        sock->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      if (seen.method == "HEAD") {
        res.content_length(reply.body.size());
        http::response_serializer<http::string_body> sr{res};
        http::write_header(*sock, sr, ec);
      } else {
        res.prepare_payload();
        http::write(*sock, res, ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  Handler handler_;  // guarded by mu_
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;  // guarded by mu_
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

}  // namespace fenndb::remote::testing
