#include "api/response.h"

#include <nlohmann/json.hpp>

#include "records/api_responses.h"
#include "records/request_input.h"

namespace fenndb::api {
namespace {

Response with_body(http::status status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::string(content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

Response json_response(std::string json, http::status status) {
  return with_body(status, records::kJsonContentType, std::move(json));
}

Response json_value_response(const nlohmann::json& value) {
  return json_response(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response text_response(http::status status, std::string text) {
  return with_body(status, records::kRefusalContentType, std::move(text));
}

Response empty_response(http::status status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace fenndb::api
