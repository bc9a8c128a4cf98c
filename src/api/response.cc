#include "api/response.h"

#include "records/api_responses.h"
#include "records/request_input.h"

namespace fenndb::api {

Response json_response(std::string json, http::status status) {
  Response r;
  r.status = status;
  r.content_type = std::string(records::kJsonContentType);
  r.body = std::move(json);
  return r;
}

Response text_response(http::status status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = std::string(records::kRefusalContentType);
  r.body = std::move(text);
  return r;
}

Response empty_response(http::status status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace fenndb::api
