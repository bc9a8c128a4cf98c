// Response: what a route handler answers, before the server turns it into an
// HTTP message. Either a whole body, or a stream that takes the connection
// over once the head is sent (the event streams).
//
// Thread safety: a plain value type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>

namespace fenndb::api {

namespace http = boost::beast::http;

// Writes the body of a streamed answer on the connection. The head (status,
// headers, "Connection: close", and a Content-Length only when the handler
// put one among its headers) is already sent; the body ends when the
// function returns and the server closes the connection.
using StreamBody = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream&)>;

// The next piece of a body, or none at its end (a failure of the source ends
// the body early too).
using PieceSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// A streamed body that writes the source's pieces one by one, each once it
// has been fully written before the next is asked for (a slow reader slows
// the source down). It ends at the source's end or when a write fails.
StreamBody stream_pieces(PieceSource next);

struct Response {
  http::status status = http::status::ok;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  StreamBody stream;  // set: the body is streamed and `body` is ignored
};

// 200 (or `status`) with a JSON text as "application/json".
Response json_response(std::string json, http::status status = http::status::ok);
// A plain-text refusal as "text/plain; charset=utf-8".
Response text_response(http::status status, std::string text);
// A status with an empty body and no content type.
Response empty_response(http::status status);

}  // namespace fenndb::api
