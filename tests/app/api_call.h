// One request to the local API of a client process under test, on a fresh
// loopback connection, for tests that drive the real executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fenndb::app::testing {

struct ApiAnswer {
  int status = 0;  // 0: no answer (refused, reset, or none within the limit)
  std::string body;
};

inline ApiAnswer api_call(uint16_t port, boost::beast::http::verb method, const std::string& target,
                          const std::string& body = {}, std::chrono::seconds limit = std::chrono::seconds(60)) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(limit);
  beast::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req, ec);
  if (ec) return {};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

}  // namespace fenndb::app::testing
