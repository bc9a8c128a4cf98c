// The answers a request gets before any handler runs, and the readers that
// give them: the body, query and path records of a route.
//
//   413  Failed to buffer the request body: length limit exceeded
//   400  Failed to buffer the request body: {transport's message}
//   431  the head is longer than kHeadLimit
//   415, 400, 422  the JSON body (records/request_input.h)
//   400  Failed to deserialize query string: {message}
//
// Every refusal quotes at most the first kQuoteLimit characters of an
// offending value, so a huge bad value never comes back (or reaches a log)
// whole.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/request.h"
#include "api/response.h"
#include "platform/result.h"
#include "records/json_form.h"
#include "records/request_input.h"

namespace fenndb::api {

inline constexpr size_t kHeadLimit = 64 * 1024;
inline constexpr size_t kBodyLimit = 2'097'152;
inline constexpr size_t kQuoteLimit = 200;

// `text` with every run quoted in "..." (backslash escapes honoured) or in
// `...` cut to its first `limit` characters followed by "...".
std::string cap_quoted_values(std::string_view text, size_t limit = kQuoteLimit);
// `text` cut to its first `limit` characters followed by "..." when longer.
std::string cap_text(std::string_view text, size_t limit = kQuoteLimit);
// The reading error with its key path and quoted values capped.
records::ReadError capped(records::ReadError error);

Response refusal_response(const records::RequestRefusal& refusal);
Response body_too_long();
Response body_unreadable(std::string_view transport_message);
Response head_too_large();

// The route's JSON body record, or the refusal to answer.
template <class T>
Result<T, Response> read_json_body(const Request& request) {
  const auto content_type = request.header("Content-Type");
  if (!content_type || !records::is_json_content_type(*content_type)) {
    return refusal_response({415, std::string(records::kNotJsonContentType)});
  }
  auto r = records::from_json<T>(request.message.body());
  if (!r) return refusal_response(records::body_refusal(capped(r.error())));
  return std::move(r).value();
}

// The route's query record, or the refusal to answer.
template <records::DeclaredRecord T>
Result<T, Response> read_query(const Request& request) {
  std::optional<std::string_view> q;
  if (request.query) q = *request.query;
  auto r = records::from_query<T>(q);
  if (!r) return refusal_response(records::query_refusal(capped(r.error())));
  return std::move(r).value();
}

// The route's path-segment record, or the refusal to answer.
template <records::DeclaredRecord T>
Result<T, Response> read_path(const Request& request) {
  auto r = records::from_pairs<T>(request.params);
  if (!r) return refusal_response(records::path_refusal(capped(r.error())));
  return std::move(r).value();
}

}  // namespace fenndb::api
