// Request: what a route handler receives. The server fills it after the head
// and the body were read within their limits; the router adds the decoded
// path parameters.
//
// Thread safety: owned by one request; not shared.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "records/query_form.h"

namespace fenndb::api {

namespace http = boost::beast::http;

struct Request {
  http::request<http::string_body> message;
  std::string path;                  // as sent, still percent-encoded
  std::optional<std::string> query;  // the text after "?", none without "?"
  std::vector<records::FormPair> params;  // the route's named segments, decoded
  // Where blocking work (engine calls, file writes, child processes) runs;
  // never the I/O threads.
  boost::asio::any_io_executor blocking;
  // Where work that waits on something outside runs (a server, a pass that
  // is stopping, a dialog), so that it never holds up the local routes on
  // `blocking`. Unset: `blocking` serves for both.
  boost::asio::any_io_executor waiting;

  boost::asio::any_io_executor waiting_pool() const { return waiting ? waiting : blocking; }

  // Set once the client has closed its end while the handler runs (the
  // server watches the connection until the answer starts). Unset in tests
  // that build a Request by hand.
  std::shared_ptr<const std::atomic<bool>> peer_gone;
  bool client_gone() const { return peer_gone && peer_gone->load(); }

  std::optional<std::string_view> header(std::string_view name) const;
  // The decoded value of a named path parameter, "" when the route has none.
  std::string_view param(std::string_view name) const;
};

// Splits a request target into its path and query ("?" absent: no query).
void split_target(std::string_view target, std::string& path, std::optional<std::string>& query);

}  // namespace fenndb::api
