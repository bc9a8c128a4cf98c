// The request guard in front of every route: it keeps web pages of other
// sites off the local API.
//
// - Host: the request's Host must name the listening socket: "127.0.0.1",
//   "localhost" or "[::1]" (or the bind address itself when that is not a
//   loopback address) with the bound port. Any other Host, or none, is
//   refused; this stops DNS rebinding, where a foreign name resolves to
//   127.0.0.1.
// - Origin: a request other than GET or HEAD that carries an Origin must come
//   from "http://" and one of those host and port pairs; any other Origin,
//   "null" included, is refused, so a foreign page cannot POST (shut down,
//   change settings). Requests without Origin (the CLI, the tray) pass.
//
// A refusal is 403 `forbidden` and nothing of the request runs. No
// cross-origin headers are ever sent.
//
// Thread safety: immutable after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "client/client_error.h"

namespace fenndb::api {

class RequestGuard {
 public:
  // `bind_address` as the socket was bound ("127.0.0.1", "::1", ...),
  // `port` the bound port.
  RequestGuard(std::string_view bind_address, uint16_t port);

  // None when the request may run; else the Forbidden error to answer.
  std::optional<client::ClientError> check(boost::beast::http::verb method,
                                           std::optional<std::string_view> host,
                                           std::optional<std::string_view> origin) const;

  const std::vector<std::string>& allowed_hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;    // "127.0.0.1:9400", lower case
  std::vector<std::string> origins_;  // "http://127.0.0.1:9400"
};

}  // namespace fenndb::api
