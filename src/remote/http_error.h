// HttpError: why an HTTP request got no answer, in the classes the upstream
// error mapping (upstream_error.h) tells apart, plus libcurl's result codes
// mapped onto those classes in one table (http_error.cc).
//
// description() is the text the remote layer's messages embed:
//   "<phrase> for url (<url>): <detail>"
// where the phrase names the class ("error sending request", "builder error",
// ...) and the detail is a short lower-case cause such as "connection
// refused", "operation timed out" or "connection reset by peer". The sync
// runner's retry test looks for those cause phrases, so keep them stable.
//
// Thread safety: plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fenndb::remote {

struct HttpError {
  enum class Kind : uint8_t {
    kBuilder,   // the request could not be built (URL, header value)
    kConnect,   // no connection: name resolution, TCP connect, TLS handshake
    kTimeout,   // the request's time limit ran out
    kSend,      // the exchange failed after a connection existed
    kRedirect,  // a redirect could not be followed
    kBody,      // reading a request or response body failed
    kDecode,    // a body did not decode as the record expected
  };

  Kind kind = Kind::kSend;
  std::string url;     // the request's URL, empty when unknown
  std::string detail;  // the cause, lower case, never a key or token

  static HttpError builder(std::string url, std::string detail) {
    return {Kind::kBuilder, std::move(url), std::move(detail)};
  }
  static HttpError decode() { return {Kind::kDecode, {}, {}}; }
  static HttpError body(std::string detail) { return {Kind::kBody, {}, std::move(detail)}; }

  // The class phrase alone: "error sending request", "builder error", ...
  std::string_view phrase() const;
  // The phrase and the URL, without the detail: "<phrase> for url (<url>)".
  std::string headline() const;
  std::string description() const;

  bool is_connect() const { return kind == Kind::kConnect; }
  bool is_timeout() const { return kind == Kind::kTimeout; }
};

// Maps a libcurl result code (CURLcode) and the OS errno libcurl saw onto an
// HttpError.
HttpError http_error_from_curl(int curl_code, long os_errno, std::string url);

}  // namespace fenndb::remote
