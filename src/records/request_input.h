// Reading a local API request's input into its request record
// (api_requests.h) before the route's handler runs, and the refusal when it
// does not read: an HTTP status and a plain-text body (content type
// kRefusalContentType), never the routes' JSON error form.
//
// A JSON body, in this order:
//   415  the Content-Type is missing or no JSON type (is_json_content_type);
//        the body is not looked at:
//          Expected request with `Content-Type: application/json`
//   400  the body is no single well-formed JSON value (the end of input,
//        trailing characters, nesting too deep, an enumeration given as
//        neither a string nor an object), ReadError categories kSyntax, kEof:
//          Failed to parse the request body as JSON: {reader's message}
//   422  the JSON does not fit the record (missing or repeated field, wrong
//        type, value out of range, array too short, unknown variant), kData:
//          Failed to deserialize the JSON body into the target type: {message}
// The reader's message is ReadError::to_string(): "{path}: {fault} at line L
// column C", the path left out for a fault of the record itself. The first
// fault in the order of the body wins.
//
// A query string (query_form.h):
//   400  Failed to deserialize query string: {message}
// Path segments (already percent-decoded by the router):
//   400  Invalid URL: {message}
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "records/json_form.h"
#include "records/query_form.h"
#include "records/read_error.h"

namespace fenndb::records {

inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyNotJson = "Failed to parse the request body as JSON";
inline constexpr std::string_view kBodyDoesNotFit =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kQueryDoesNotFit = "Failed to deserialize query string";
inline constexpr std::string_view kPathDoesNotFit = "Invalid URL";

struct RequestRefusal {
  uint16_t status = 400;
  std::string text;
  bool operator==(const RequestRefusal&) const = default;
};

// True for the media type "application/json" or "application/{name}+json"
// ({name} one or more token characters; type and subtype compared without
// case), with or without parameters after ";". Anything else, a malformed
// value included, is false.
bool is_json_content_type(std::string_view content_type);

// The refusals above, for a reading error of a body, a query or a path.
RequestRefusal body_refusal(const ReadError& error);
RequestRefusal query_refusal(const ReadError& error);
RequestRefusal path_refusal(const ReadError& error);

// The body record T, or JsonValue for the routes that pass any JSON value on.
// `content_type` is the request's Content-Type header, none when it has none.
template <class T>
Result<T, RequestRefusal> read_request_body(std::optional<std::string_view> content_type,
                                            std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return RequestRefusal{415, std::string(kNotJsonContentType)};
  }
  auto r = from_json<T>(body);
  if (!r) return body_refusal(r.error());
  return std::move(r).value();
}

// `query` is the text after "?", none when the URL has no "?".
template <DeclaredRecord T>
Result<T, RequestRefusal> read_query(std::optional<std::string_view> query) {
  auto r = from_query<T>(query);
  if (!r) return query_refusal(r.error());
  return std::move(r).value();
}

// `segments` are the route's named path segments, decoded.
template <DeclaredRecord T>
Result<T, RequestRefusal> read_path_params(std::span<const FormPair> segments) {
  auto r = from_pairs<T>(segments);
  if (!r) return path_refusal(r.error());
  return std::move(r).value();
}

}  // namespace fenndb::records
