// ClientError: the client library's one error type. Configuration, local
// state, connections, the remote server client, pull, push, the runner and the
// local API all report failures as a ClientError; the local API turns one into
// an HTTP answer (api layer), logs and activity records print display().
//
// The variants keep their order; code() and the display templates are what
// the local API's callers and the web UI read.
//
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb::client {

class ClientError {
 public:
  // Frozen order.
  enum class Kind : uint8_t {
    Server,
    Configuration,
    NotFound,
    BadRequest,
    Forbidden,
    BadGateway,
    UpstreamUnreachable,
    UpstreamServer,
    UpstreamProtocol,
    UpstreamRejected,
    Io,
    Serialization,
  };

  // A Server error with an empty message; only for Result<void, ClientError>.
  ClientError() : ClientError(Kind::Server, 0, {}) {}

  static ClientError server(std::string m) { return {Kind::Server, 0, std::move(m)}; }
  static ClientError configuration(std::string m) { return {Kind::Configuration, 0, std::move(m)}; }
  static ClientError not_found(std::string m) { return {Kind::NotFound, 0, std::move(m)}; }
  static ClientError bad_request(std::string m) { return {Kind::BadRequest, 0, std::move(m)}; }
  static ClientError forbidden(std::string m) { return {Kind::Forbidden, 0, std::move(m)}; }
  static ClientError bad_gateway(std::string m) { return {Kind::BadGateway, 0, std::move(m)}; }
  static ClientError upstream_unreachable(std::string m) {
    return {Kind::UpstreamUnreachable, 0, std::move(m)};
  }
  static ClientError upstream_server(uint16_t status, std::string m) {
    return {Kind::UpstreamServer, status, std::move(m)};
  }
  static ClientError upstream_protocol(std::string m) { return {Kind::UpstreamProtocol, 0, std::move(m)}; }
  static ClientError upstream_rejected(uint16_t status, std::string m) {
    return {Kind::UpstreamRejected, status, std::move(m)};
  }
  // An operating-system error; its display text is the error's own text.
  static ClientError io(const IoError& e) { return {Kind::Io, 0, e.message}; }
  static ClientError io(std::string m) { return {Kind::Io, 0, std::move(m)}; }
  // A JSON reading or writing error; for a parse error the text names line
  // and column.
  static ClientError serialization(std::string m) { return {Kind::Serialization, 0, std::move(m)}; }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The carried upstream status (UpstreamServer, UpstreamRejected), else 0.
  uint16_t status() const { return status_; }
  // The message without the variant's prefix.
  const std::string& message() const { return message_; }

  // The variant's code: "server", "not_found", "upstream_rejected", ...
  std::string_view code() const;
  // The HTTP status the local API answers with. UpstreamRejected carries its
  // own status when it lies in 100..999, else 502.
  uint16_t http_status() const;
  // The display text: "not found: {}", "upstream server error (HTTP {}): {}", ...
  std::string display() const;

  bool operator==(const ClientError&) const = default;

 private:
  ClientError(Kind k, uint16_t status, std::string m) : kind_(k), status_(status), message_(std::move(m)) {}

  Kind kind_;
  uint16_t status_;
  std::string message_;
};

template <class T>
using ClientResult = Result<T, ClientError>;

}  // namespace fenndb::client
