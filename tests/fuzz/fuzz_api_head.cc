// The local API's reading of a request as the server does it: the head and
// body parser with the server's limits, the guard's Host and Origin check,
// and the target split into path and query. Any bytes give a request or a
// refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/guard.h"
#include "api/rejections.h"
#include "api/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  using namespace fenndb;
  static const api::RequestGuard guard("127.0.0.1", 9400);

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(api::kHeadLimit));
  parser.body_limit(api::kBodyLimit);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec == http::error::need_more && used < size) (void)parser.put(boost::asio::buffer(data + used, size - used), ec);
  if (!parser.is_header_done()) return 0;
  const auto& head = parser.get();
  auto field = [&](http::field f) -> std::optional<std::string_view> {
    auto it = head.find(f);
    if (it == head.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  (void)guard.check(head.method(), field(http::field::host), field(http::field::origin));
  std::string path;
  std::optional<std::string> query;
  const std::string_view target(head.target().data(), head.target().size());
  api::split_target(target, path, query);
  if (path.size() + (query ? query->size() + 1 : 0) > target.size()) std::abort();
  if (parser.is_done() && parser.get().body().size() > api::kBodyLimit) std::abort();
  return 0;
}
