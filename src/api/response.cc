#include "api/response.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "records/api_responses.h"
#include "records/request_input.h"

namespace fenndb::api {
namespace {

Response with_body(http::status status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::string(content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

Response json_response(std::string json, http::status status) {
  return with_body(status, records::kJsonContentType, std::move(json));
}

Response text_response(http::status status, std::string text) {
  return with_body(status, records::kRefusalContentType, std::move(text));
}

Response empty_response(http::status status) {
  Response r;
  r.status = status;
  return r;
}

StreamBody stream_pieces(PieceSource next) {
  return [next = std::move(next)](boost::beast::tcp_stream& stream) -> boost::asio::awaitable<void> {
    for (;;) {
      std::optional<std::string> piece = co_await next();
      if (!piece) co_return;
      auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(*piece),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  };
}

}  // namespace fenndb::api
