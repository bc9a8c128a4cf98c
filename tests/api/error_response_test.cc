/*
 * Checks how a client error becomes an HTTP answer: the status, the content type and the exact
 * JSON text. A table runs one or more errors of each listed kind through client_error_response,
 * and a second test feeds it bytes that are not valid UTF-8.
 */
#include "api/error_response.h"

#include <gtest/gtest.h>

namespace fenndb::api {
namespace {

using client::ClientError;

// The body is kept as complete text, so the order of the two keys and the escaping are checked
// along with the values.
struct Case {
  ClientError error;
  unsigned status;
  std::string body;
};

TEST(ClientErrorResponse, StatusAndTwoKeyBodyByVariant) {
  // A rejected status is passed on when it is usable, such as 401 or 429; 42 and 1000 are not
  // three-digit codes and become 502, though the text keeps the original number. A server error
  // upstream also becomes 502. The last row needs the j delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {ClientError::upstream_rejected(401, "bad key"), 401,
       R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 401): bad key"})"},
      {ClientError::upstream_rejected(429, "slow down"), 429,
       R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 429): slow down"})"},
      {ClientError::upstream_rejected(42, "odd"), 502,
       R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 42): odd"})"},
      {ClientError::upstream_rejected(1000, "odd"), 502,
       R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 1000): odd"})"},
      {ClientError::upstream_server(503, "busy"), 502,
       R"({"category":"upstream_server","error":"upstream server error (HTTP 503): busy"})"},
      {ClientError::configuration("x"), 400, R"({"category":"configuration","error":"configuration error: x"})"},
      {ClientError::bad_request("x"), 400, R"({"category":"bad_request","error":"bad request: x"})"},
      {ClientError::not_found("connection not found: c1"), 404,
       R"({"category":"not_found","error":"not found: connection not found: c1"})"},
      {ClientError::forbidden("no"), 403, R"({"category":"forbidden","error":"forbidden: no"})"},
      {ClientError::server("a \"quoted\"\nline"), 500,
       R"({"category":"server","error":"server error: a \"quoted\"\nline"})"},
      {ClientError::io("No such file or directory (os error 2)"), 500,
       R"j({"category":"io","error":"io error: No such file or directory (os error 2)"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = client_error_response(c.error);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ClientErrorResponse, TextThatIsNotUtf8StillGivesOneJsonObject) {
  const Response r = client_error_response(ClientError::not_found("path \xff\xfe"));
  // Each of the two invalid bytes is replaced by its own U+FFFD, written EF BF BD in UTF-8, so the
  // answer stays valid JSON.
  EXPECT_EQ(r.body, "{\"category\":\"not_found\",\"error\":\"not found: path \xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace fenndb::api
