// HttpClient: one blocking HTTP/1.1 client over libcurl. Every request of the
// remote layer goes through it; redirects are never followed by libcurl
// unless the client is built with `max_redirects` > 0 (the connection test's
// client does), and even then the remote layer follows them by hand
// (redirects.h) so that its Authorization rules apply on every hop.
//
// A request carries a copyable description (HttpRequest): the body bytes are
// shared between copies, so a redirect can send them again without copying.
// A streamed body (a pull callback) can be sent once only.
//
// Failures are HttpError values whose `kind` says what failed (the classes the
// upstream error mapping needs) and whose description reads like
// "error sending request for url (http://h/x): connection refused". The one
// table that turns libcurl result codes into them is in http_error.cc.
//
// Header values holding CR, LF or NUL, and header names that are not tokens,
// are refused before anything is sent (kind kBuilder).
//
// Connections are kept alive and reused: every client owns a libcurl share
// handle (connection cache, DNS cache) and a pool of easy handles.
//
// Thread safety: an HttpClient may be used by any number of threads at once.
// send() blocks the calling thread until the whole answer has been read: call
// it from a blocking pool, never from an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "remote/http_error.h"

namespace fenndb::remote {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The body of an answer that is not 2xx is only ever read for its message:
// past this many bytes the transfer ends and the answer is returned with the
// body cut there.
inline constexpr uint64_t kErrorBodyCap = 64 * 1024;
// The cap of a collected 2xx body when the request names none.
inline constexpr uint64_t kDefaultBodyCap = 256ull << 20;

struct HttpResponse;

// Pulls the next block of a streamed request body into `buf` (at most `cap`
// bytes). Returns the number of bytes written, 0 at the end, or an error
// text when the source failed (the request then fails with kind kSend).
using BodyPull = std::function<Result<size_t, std::string>(char* buf, size_t cap)>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  Headers headers;
  // Bytes sent as they are; shared between copies of the request.
  std::shared_ptr<const std::string> body;
  // A body read once while sending (chunked transfer coding); when set,
  // `body` is ignored and the request cannot be copied for a redirect.
  BodyPull body_stream;
  // Limit of this request alone; replaces the client's own limit. Zero: none.
  std::optional<std::chrono::milliseconds> timeout;
  // Read only the answer's head: the transfer ends as soon as the status and
  // headers have arrived (the connection is then not reused).
  bool head_only = false;
  // Limit until the answer's head has arrived; the body then has no limit
  // but `timeout` (set timeout to 0 for none).
  std::optional<std::chrono::milliseconds> head_timeout;
  // When set, the body of a 2xx answer is handed here block by block as it
  // arrives instead of being collected (bodies of other statuses are still
  // collected, up to kErrorBodyCap). Returning false ends the transfer;
  // send() then returns the answer without error.
  std::function<bool(const HttpResponse& head, std::string_view block)> body_sink;
  // When set, called once the head of a 2xx answer has arrived, before any
  // of its body: a stream's reader learns the answer has begun even while
  // the server sends nothing.
  std::function<void(const HttpResponse& head)> on_head;
  // When set, polled while the transfer runs (at least about once a second,
  // also while the server is silent); false ends the transfer as a sink
  // returning false does.
  std::function<bool()> keep_going;
  // Most bytes of a collected 2xx body; a longer one fails the request with
  // kind kBody ("response body exceeds N bytes"). None: kDefaultBodyCap.
  std::optional<uint64_t> max_body;
  // When set, `max_body` is a close bound on the answer: a collected 2xx
  // body that comes without a Content-Length gets that much room (at most
  // 96 MiB) before its first block, instead of growing block by block.
  bool reserve_max_body = false;

  // Sets a header, replacing an earlier one of the same name (ASCII case
  // insensitive).
  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
  void set_json_body(std::string json);
};

struct HttpResponse {
  uint16_t status = 0;
  Headers headers;        // names in lower case, in arrival order
  std::string url;        // the URL that gave this answer
  std::string body;       // empty for HEAD and head-only requests

  // The first header of that name (ASCII case insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
  // Whole-request limit: from the start of the request until its answer's
  // body has been read. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit of connection set-up alone (TCP and TLS). None: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // 0: redirects are never followed (the answer is returned).
  int max_redirects = 0;
  // Loopback addresses (localhost, 127.0.0.0/8, ::1) are reached directly,
  // whatever proxy the environment names; its no_proxy list still applies.
  bool direct_to_loopback = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer (any status).
  Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Number of TCP connections this client has opened so far (reuse shows as
  // a count that stops growing).
  uint64_t connections_opened() const;

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The application's shared client (AppState's http_client): a 30 s
// whole-request limit, redirects not followed (a streamed body cannot be
// sent twice). Every RemoteClient holds a share of it.
std::shared_ptr<HttpClient> new_app_http_client();

// The checks made before sending: a name that is an HTTP token and a value
// without CR, LF or NUL. Errors name the header but never its value (values
// carry keys and tokens).
std::optional<HttpError> check_header(std::string_view url, std::string_view name, std::string_view value);

}  // namespace fenndb::remote
