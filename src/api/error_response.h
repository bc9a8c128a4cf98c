// The local API's answer for a ClientError: the error's HTTP status and the
// JSON object {"category": code, "error": display text}, keys in that order
// and nothing else, as "application/json".
//
// Thread safety: pure functions.
#pragma once

#include "api/response.h"
#include "client/client_error.h"

namespace fenndb::api {

Response client_error_response(client::ClientError error);

// The two-key error body alone.
std::string client_error_json(const client::ClientError& error);

// An object holding `error` alone, for the routes that answer their own
// failures that way (open-folder, pick-directory).
Response bare_error_response(http::status status, std::string_view message);

}  // namespace fenndb::api
