/*
 * Turns the outcome of a request to the engine into a ClientError or a JSON value. A failed send
 * goes through transport_error; an answer goes through read_json_response, which decodes the body
 * once and uses that text for the error message, the blank test and the parse. parse_json serves
 * both sides: status_error searches its result for a message, read_json_response returns it.
 */
#include "remote/upstream_error.h"

#include <fmt/format.h>

#include "remote/charset.h"
#include "remote/url.h"

namespace fenndb::remote {

ClientError transport_error(const HttpError& error, std::string_view context) {
  // Tested before the kind, so an error that is both a time-out and kSend counts as unreachable.
  if (error.is_connect() || error.is_timeout())
    return ClientError::upstream_unreachable(
        fmt::format("couldn't reach engine for {}: {}", context, error.description()));
  if (error.kind == HttpError::Kind::kSend)
    return ClientError::upstream_protocol(
        fmt::format("malformed request to engine for {}: {}", context, error.description()));
  return ClientError::upstream_unreachable(
      fmt::format("transport error talking to engine for {}: {}", context, error.description()));
}

ClientError status_error(uint16_t status, std::string_view body_text, std::string_view context) {
  std::string message;
  auto value = parse_json(body_text);
  // The is_string test must precede get<std::string>(), which throws on a number or an object;
  // such a body falls back to its raw text.
  if (value && value->is_object() && value->contains("error") && (*value)["error"].is_string())
    message = (*value)["error"].get<std::string>();
  else
    message = take_chars(body_text, 200);
  if (status >= 400 && status <= 499)
    return ClientError::upstream_rejected(status, fmt::format("engine refused {}: {}", context, message));
  return ClientError::upstream_server(status, fmt::format("engine failed for {}: {}", context, message));
}

std::string body_text(const HttpResponse& response) {
  return decode_body(response.body, charset_of(response.header("content-type")));
}

std::optional<nlohmann::json> parse_json(std::string_view text, std::string* why) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

ClientResult<nlohmann::json> read_json_response(const HttpResponse& response, std::string_view context) {
  std::string text = body_text(response);
  if (!is_success(response.status)) return status_error(response.status, text, context);
  // Must come before the parse: the JSON parser rejects empty input, so a 204 without a body would
  // end as a protocol error.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return nlohmann::json{{"ok", true}};
  std::string why;
  auto value = parse_json(text, &why);
  if (!value)
    return ClientError::upstream_protocol(
        fmt::format("failed to parse {} response: {}; body: {}", context, why, take_chars(text, 500)));
  return std::move(*value);
}

}  // namespace fenndb::remote
