#include "api/error_response.h"

#include <nlohmann/json.hpp>

namespace fenndb::api {
namespace {

// Messages may carry paths or server text that is not UTF-8; the writer
// replaces what it cannot encode rather than failing the answer.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string client_error_json(const client::ClientError& error) {
  // nlohmann's object keeps keys sorted: "category" before "error".
  nlohmann::json j = nlohmann::json::object();
  j["category"] = std::string(error.code());
  j["error"] = error.display();
  return dump(j);
}

Response client_error_response(client::ClientError error) {
  return json_response(client_error_json(error), static_cast<http::status>(error.http_status()));
}

Response bare_error_response(http::status status, std::string_view message) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = std::string(message);
  return json_response(dump(j), status);
}

}  // namespace fenndb::api
