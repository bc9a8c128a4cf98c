/*
 * Turns an error's kind into the three forms it is reported in: a code, an HTTP status and a
 * display text. Each form is a switch over kind_ without a default label, so a compiler that warns
 * about unhandled enumerators points at all three when a Kind is added. The return after each
 * switch is reached only if kind_ holds a value outside the enumeration.
 */
#include "client/client_error.h"

#include <fmt/format.h>

namespace fenndb::client {

// The views point at string literals, so they stay valid after the error is gone.
std::string_view ClientError::code() const {
  switch (kind_) {
    case Kind::Server: return "server";
    case Kind::Configuration: return "configuration";
    case Kind::NotFound: return "not_found";
    case Kind::BadRequest: return "bad_request";
    case Kind::Forbidden: return "forbidden";
    case Kind::BadGateway: return "bad_gateway";
    case Kind::UpstreamUnreachable: return "upstream_unreachable";
    case Kind::UpstreamServer: return "upstream_server";
    case Kind::UpstreamProtocol: return "upstream_protocol";
    case Kind::UpstreamRejected: return "upstream_rejected";
    case Kind::Io: return "io";
    case Kind::Serialization: return "serialization";
  }
  return "server";
}

uint16_t ClientError::http_status() const {
  switch (kind_) {
    case Kind::Server:
    case Kind::Io:
    case Kind::Serialization: return 500;
    case Kind::Configuration:
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    case Kind::Forbidden: return 403;
    case Kind::BadGateway:
    case Kind::UpstreamUnreachable:
    // The upstream's own status is not passed on: upstream_server(503, m) answers 502, and the 503
    // stays readable through status() and display().
    case Kind::UpstreamServer:
    case Kind::UpstreamProtocol: return 502;
    // The factory stores the status unchecked, so the range is tested here: 404 answers 404, while
    // 0 or 1000 answers 502.
    case Kind::UpstreamRejected: return status_ >= 100 && status_ <= 999 ? status_ : 502;
  }
  return 500;
}

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Server: return "server error: " + message_;
    case Kind::Configuration: return "configuration error: " + message_;
    case Kind::NotFound: return "not found: " + message_;
    case Kind::BadRequest: return "bad request: " + message_;
    case Kind::Forbidden: return "forbidden: " + message_;
    case Kind::BadGateway: return "bad gateway: " + message_;
    case Kind::UpstreamUnreachable: return "upstream unreachable: " + message_;
    case Kind::UpstreamServer: return fmt::format("upstream server error (HTTP {}): {}", status_, message_);
    case Kind::UpstreamProtocol: return "upstream protocol error: " + message_;
    case Kind::UpstreamRejected: return fmt::format("upstream rejected (HTTP {}): {}", status_, message_);
    case Kind::Io: return "io error: " + message_;
    case Kind::Serialization: return "serialization error: " + message_;
  }
  return message_;
}

}  // namespace fenndb::client
