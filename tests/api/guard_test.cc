/*
 * Drives RequestGuard directly, with a method, a Host and an Origin, and then through a running
 * server whose shutdown route sits behind it. The check gives an empty result for a request that
 * may pass and a refusal with status 403 otherwise. Host must pair a loopback spelling or the bind
 * address with the right port, even for GET. A foreign Origin blocks the POST, PATCH and DELETE
 * cases, while a GET passes with one. The server test watches the shutdown notification to prove
 * that a refused request has no effect.
 */
#include "api/guard.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace fenndb::api::test {
namespace {

using http::verb;

// An empty host or origin stands for an absent header. That differs from the text "null", which
// browsers send for an opaque origin: a POST without Origin passes, a POST with "null" is refused.
struct GuardCase {
  const char* name;
  verb method;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  bool allowed;
};

TEST(RequestGuard, HostAndOriginTable) {
  const RequestGuard g("127.0.0.1", 9400);
  const GuardCase cases[] = {
      {"loopback ip", verb::get, "127.0.0.1:9400", std::nullopt, true},
      {"localhost", verb::get, "localhost:9400", std::nullopt, true},
      {"localhost any case", verb::get, "LocalHost:9400", std::nullopt, true},
      {"ipv6 loopback", verb::get, "[::1]:9400", std::nullopt, true},
      {"foreign host (rebinding)", verb::get, "evil.example:9400", std::nullopt, false},
      {"wrong port", verb::get, "127.0.0.1:9401", std::nullopt, false},
      {"no port", verb::get, "127.0.0.1", std::nullopt, false},
      {"no host", verb::get, std::nullopt, std::nullopt, false},
      {"post without origin (cli, tray)", verb::post, "127.0.0.1:9400", std::nullopt, true},
      {"same-origin post", verb::post, "127.0.0.1:9400", "http://127.0.0.1:9400", true},
      {"same-origin post via localhost", verb::post, "127.0.0.1:9400", "http://localhost:9400", true},
      {"foreign origin post", verb::post, "127.0.0.1:9400", "http://evil.example", false},
      {"null origin post", verb::post, "127.0.0.1:9400", "null", false},
      {"https origin post", verb::post, "127.0.0.1:9400", "https://127.0.0.1:9400", false},
      {"origin with wrong port", verb::patch, "127.0.0.1:9400", "http://127.0.0.1:9401", false},
      {"foreign origin get reads nothing it may not", verb::get, "127.0.0.1:9400", "http://evil.example", true},
      {"foreign origin delete", verb::delete_, "localhost:9400", "http://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = g.check(c.method, c.host, c.origin);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) EXPECT_EQ(refusal->http_status(), 403);
  }
}

TEST(RequestGuard, ANonLoopbackBindAddressIsAllowedAsItself) {
  const RequestGuard g("192.168.1.7", 9400);
  EXPECT_FALSE(g.check(verb::get, "192.168.1.7:9400", std::nullopt));
  EXPECT_FALSE(g.check(verb::get, "127.0.0.1:9400", std::nullopt));
  EXPECT_TRUE(g.check(verb::get, "192.168.1.8:9400", std::nullopt));
}

// The guard in front of the real table: a foreign page cannot shut the
// client down, the UI and the CLI can.
TEST(RequestGuard, ShutdownThroughTheServer) {
  auto state = test_state();
  TestServer server(build_api_router(state));
  // The port is known only at run time, so the matching Host and Origin are built from the server
  // itself.
  const std::string self = server.host();
  const std::string self_origin = "Origin: http://" + self;
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> headers;
    unsigned status;
  } cases[] = {
      {"foreign host", "evil.example:" + std::to_string(server.port()), {}, 403},
      {"wrong port", "127.0.0.1:1", {}, 403},
      {"foreign origin", self, {"Origin: http://evil.example"}, 403},
      {"null origin", self, {"Origin: null"}, 403},
      {"same origin", self, {self_origin}, 200},
      {"no origin", self, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> woke{false};
    // The callback holds a reference to this round's woke, so it must have fired before the round
    // ends.
    state.api_shutdown->on_notify([&woke] { woke = true; });
    Connection conn(server.port());
    conn.send(raw_request("POST", "/api/v1/shutdown", c.host, {}, c.headers));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body.rfind(R"({"category":"forbidden","error":"forbidden: )", 0), 0u) << r->body;
      // Must be checked before notify_waiters below, which fires the callback and sets woke.
      EXPECT_FALSE(woke);
      // The server keeps running.
      EXPECT_EQ(server.call("GET", "/api/v1/nothing").status, 404u);
      state.api_shutdown->notify_waiters();  // clear the waiter for the next case
    } else {
      // The answer has been read by now, so the route has to notify before its reply arrives.
      EXPECT_TRUE(woke);
      EXPECT_EQ(r->body, R"({"message":"shutdown initiated"})");
    }
    EXPECT_EQ(r->header("access-control-allow-origin"), "");
  }
}

}  // namespace
}  // namespace fenndb::api::test
