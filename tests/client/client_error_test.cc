/*
 * Builds errors through the ClientError factories and compares three outputs of each row: the
 * code, the HTTP status and the display text. The code and status are what a program acts on,
 * while the display text is the code's prose form with the message after it. A new variant needs a
 * row here, since nothing else in the test would notice it.
 */
#include "client/client_error.h"

#include <gtest/gtest.h>

namespace fenndb::client {
namespace {

TEST(ClientError, EveryVariantHasItsCodeStatusAndDisplay) {
  struct Case {
    ClientError e;
    std::string_view code;
    uint16_t status;
    std::string display;
  };
  // An upstream rejection passes its own status on only when it is a usable HTTP status: 401 and
  // 429 come back unchanged, while 42 and 1000 become 502. The display still shows the number
  // received. An upstream server error answers 502 even for an upstream 503.
  const Case cases[] = {
      {ClientError::server("x"), "server", 500, "server error: x"},
      {ClientError::configuration("x"), "configuration", 400, "configuration error: x"},
      {ClientError::not_found("connection not found: c1"), "not_found", 404,
       "not found: connection not found: c1"},
      {ClientError::bad_request("x"), "bad_request", 400, "bad request: x"},
      {ClientError::forbidden("x"), "forbidden", 403, "forbidden: x"},
      {ClientError::bad_gateway("x"), "bad_gateway", 502, "bad gateway: x"},
      {ClientError::upstream_unreachable("x"), "upstream_unreachable", 502, "upstream unreachable: x"},
      {ClientError::upstream_server(503, "x"), "upstream_server", 502, "upstream server error (HTTP 503): x"},
      {ClientError::upstream_protocol("x"), "upstream_protocol", 502, "upstream protocol error: x"},
      {ClientError::upstream_rejected(401, "x"), "upstream_rejected", 401, "upstream rejected (HTTP 401): x"},
      {ClientError::upstream_rejected(429, "x"), "upstream_rejected", 429, "upstream rejected (HTTP 429): x"},
      {ClientError::upstream_rejected(42, "x"), "upstream_rejected", 502, "upstream rejected (HTTP 42): x"},
      {ClientError::upstream_rejected(1000, "x"), "upstream_rejected", 502, "upstream rejected (HTTP 1000): x"},
      {ClientError::io(IoError::from_errno(2)), "io", 500, "io error: No such file or directory (os error 2)"},
      {ClientError::serialization("x"), "serialization", 500, "serialization error: x"},
  };
  for (const Case& c : cases) {
    // The rows share the checks below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.http_status(), c.status);
    EXPECT_EQ(c.e.display(), c.display);
  }
}

}  // namespace
}  // namespace fenndb::client
