// The edge between HTTP outcomes and ClientError: a failed send, a non-2xx
// answer and a 2xx answer that is not the JSON wanted. Every server operation
// reports through these, so the variants (and with them the runner's retry
// decision and the local API's status) are decided in one place:
//
//   no connection, time-out          UpstreamUnreachable "couldn't reach engine for {ctx}: {desc}"
//   exchange failed after connecting UpstreamProtocol    "malformed request to engine for {ctx}: {desc}"
//   any other transport failure      UpstreamUnreachable "transport error talking to engine for {ctx}: {desc}"
//   status 400..499                  UpstreamRejected    "engine refused {ctx}: {message}"
//   other non-2xx                    UpstreamServer      "engine failed for {ctx}: {message}"
//   2xx body not JSON                UpstreamProtocol    "failed to parse {ctx} response: {why}; body: {500 chars}"
//
// {message} is the server's "error" string when the body is a JSON object
// holding one, else the first 200 characters of the body.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/client_error.h"
#include "remote/http_client.h"

namespace fenndb::remote {

using client::ClientError;
using client::ClientResult;

ClientError transport_error(const HttpError& error, std::string_view context);
ClientError status_error(uint16_t status, std::string_view body_text, std::string_view context);

// The answer's body as text in the character set its Content-Type names.
std::string body_text(const HttpResponse& response);

// Non-2xx: status_error. Empty or white-space body: {"ok":true}. Else the
// parsed JSON value of any type, or the parse error.
ClientResult<nlohmann::json> read_json_response(const HttpResponse& response, std::string_view context);

// Parses one JSON value (white space around it allowed); nullopt when the
// text is not exactly one JSON value. `why` receives the reader's reason.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* why = nullptr);

inline bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace fenndb::remote
