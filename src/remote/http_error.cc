/*
 * Sorts libcurl's failures into HttpError kinds and builds their message text.
 * http_error_from_curl picks a kind and a short cause from the result code, using the OS errno
 * where the code alone is too vague; description() then joins phrase, URL and cause.
 */
#include "remote/http_error.h"

#include <cerrno>

#include <curl/curl.h>
#include <fmt/format.h>

namespace fenndb::remote {

// Connect, timeout and send failures read the same here; only `kind` and the detail tell them
// apart.
std::string_view HttpError::phrase() const {
  switch (kind) {
    case Kind::kBuilder: return "builder error";
    case Kind::kConnect:
    case Kind::kTimeout:
    case Kind::kSend: return "error sending request";
    case Kind::kRedirect: return "error following redirect";
    case Kind::kBody: return "request or response body error";
    case Kind::kDecode: return "error decoding response body";
  }
  // Reached only if `kind` holds a value outside the enum. The switch has no default label, so
  // compilers can warn when a new kind is not handled.
  return "error sending request";
}

std::string HttpError::headline() const {
  std::string out(phrase());
  if (!url.empty()) out += fmt::format(" for url ({})", url);
  return out;
}

std::string HttpError::description() const {
  std::string out = headline();
  if (!detail.empty()) out += fmt::format(": {}", detail);
  return out;
}

namespace {

std::string connect_cause(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNRESET: return "connection reset by peer";
    case ETIMEDOUT: return "connection timed out";
    default: return "connection failed";
  }
}

// The fallback comes from the caller, because an errno that is not listed here does not show
// whether sending or receiving failed.
std::string exchange_cause(long os_errno, std::string_view fallback) {
  switch (os_errno) {
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    default: return std::string(fallback);
  }
}

}  // namespace

// The one table from libcurl's result codes to the failure classes.
HttpError http_error_from_curl(int code, long os_errno, std::string url) {
  using K = HttpError::Kind;
  // Moves `url` out, so it may run only once per call; every case returns straight away.
  auto make = [&](K k, std::string detail) { return HttpError{k, std::move(url), std::move(detail)}; };
  switch (static_cast<CURLcode>(code)) {
    case CURLE_URL_MALFORMAT: return make(K::kBuilder, "invalid URL");
    case CURLE_UNSUPPORTED_PROTOCOL: return make(K::kBuilder, "URL scheme is not supported");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return make(K::kConnect, "dns error: failed to lookup address");
    // With ECONNREFUSED this gives "connection refused"; an errno of 0 gives "connection failed".
    case CURLE_COULDNT_CONNECT: return make(K::kConnect, connect_cause(os_errno));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return make(K::kConnect, "tls handshake failed");
    case CURLE_OPERATION_TIMEDOUT: return make(K::kTimeout, "operation timed out");
    case CURLE_SEND_ERROR: return make(K::kSend, exchange_cause(os_errno, "failed sending data to the peer"));
    case CURLE_RECV_ERROR: return make(K::kSend, exchange_cause(os_errno, "connection closed while receiving"));
    case CURLE_GOT_NOTHING: return make(K::kSend, "connection closed before message completed");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return make(K::kSend, "invalid HTTP response");
    // on_read's abort ends here, and send() then replaces this detail with the source's own error
    // text.
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: return make(K::kSend, "request body stream failed");
    case CURLE_SEND_FAIL_REWIND: return make(K::kSend, "request body cannot be sent again");
    case CURLE_PARTIAL_FILE: return make(K::kBody, "connection closed before the body was complete");
    case CURLE_BAD_CONTENT_ENCODING: return make(K::kBody, "content decoding failed");
    // on_body returning 0 gives this code too, but send() handles its deliberate stops before
    // using this mapping.
    case CURLE_WRITE_ERROR: return make(K::kBody, "answer body could not be stored");
    case CURLE_TOO_MANY_REDIRECTS: return make(K::kRedirect, "too many redirects");
    // Codes without a case count as send failures and carry libcurl's own wording.
    default: return make(K::kSend, curl_easy_strerror(static_cast<CURLcode>(code)));
  }
}

}  // namespace fenndb::remote
