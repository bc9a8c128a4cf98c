// The test switches: fault rules, the request log and the counters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "test_server/curl_util.h"
#include "test_util/test_server.h"

namespace fenndb {
namespace {

using nlohmann::json;
using testing::HttpReply;
using testing::TestServer;

// A new server for each test means that rules left in place, request logs and counters do not
// carry over.
class FaultsTest : public ::testing::Test {
 protected:
  TestServer server_;
};

TEST_F(FaultsTest, StatusAndBodyOverrideForTheMatchingRouteOnly) {
  // The rule replaces the whole answer: status, body and an added header. It names no content
  // type, and the reply still comes back as application/json.
  server_.add_fault({{"method", "GET"}, {"path", "/blobs/config"}, {"status", 503},
                     {"body", R"({"error":"busy"})"}, {"headers", {{"Retry-After", "7"}}}});
  HttpReply r = server_.authed("GET", "/blobs/config");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"busy"})");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.header("Retry-After").value_or(""), "7");
  // Another method or another path is untouched; the rule has no limit.
  EXPECT_EQ(server_.authed("GET", "/files/").status, 200);
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 503);
  server_.clear_faults();
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 200);
}

TEST_F(FaultsTest, TimesAndExactMatchingAndRemoval) {
  // The id returned here names the rule for later removal, and `times` counts matching requests
  // only. The miss on /files/ab uses none of the two, so both following requests still get 500.
  const uint64_t id = server_.add_fault({{"path", "/files/a"}, {"exact", true}, {"status", 500},
                                         {"times", 2}});
  EXPECT_EQ(server_.authed("GET", "/files/ab").status, 404);  // not exact: normal answer
  EXPECT_EQ(server_.authed("GET", "/files/a").status, 500);
  EXPECT_EQ(server_.authed("GET", "/files/a").status, 500);
  EXPECT_EQ(server_.authed("GET", "/files/a").status, 404);  // used up
  // Without `exact` the path is a prefix, so "/files" also catches "/files/x/y".
  const uint64_t second = server_.add_fault({{"path", "/files"}, {"status", 418}});
  EXPECT_NE(second, id);
  EXPECT_EQ(server_.authed("GET", "/files/x/y").status, 418);  // prefix
  // Once the rule is gone the answer is the ordinary 404, since nothing was stored at that path.
  server_.remove_fault(second);
  EXPECT_EQ(server_.authed("GET", "/files/x/y").status, 404);
}

TEST_F(FaultsTest, UnauthorizedForTheNextN) {
  // This switch carries its own count, so no `times` is needed. The requests send valid
  // credentials, which means the two 401 answers come from the rule, and the third request shows
  // the key was good throughout.
  server_.add_fault({{"unauthorized_next", 2}, {"path", "/blobs"}});
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 401);
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 401);
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 200);
}

TEST_F(FaultsTest, DelayHoldsTheAnswer) {
  server_.add_fault({{"path", "/system/health"}, {"delay_ms", 300}, {"times", 1}});
  // A steady clock is not moved by changes of the system time. Only the lower bound is checked,
  // because an upper one would depend on how busy the machine is.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.request("GET", "/system/health").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(FaultsTest, HeldRequestHasNoEffectUntilReleased) {
  // `times` 1 lets the rule catch the first write and no other, as the second PUT goes to the same
  // path and must get through.
  server_.add_fault({{"method", "PUT"}, {"path", "/files/a.txt"}, {"hold", true}, {"times", 1}});
  // Needs its own thread, because the call does not return until the hold is released further
  // down.
  std::thread writer([&] { EXPECT_EQ(server_.authed("PUT", "/files/a.txt", "held").status, 201); });
  // Must come before the next write. Otherwise that write could arrive first, be the one held, and
  // block this thread before it reached release_holds().
  server_.wait_held();
  // Another write lands while the first one waits; the held one wins after.
  EXPECT_EQ(server_.authed("PUT", "/files/a.txt", "meanwhile").status, 201);
  EXPECT_EQ(server_.authed("GET", "/files/a.txt").body, "meanwhile");
  server_.release_holds();
  // After the join the held write has been answered, so the read below cannot overtake it.
  writer.join();
  EXPECT_EQ(server_.authed("GET", "/files/a.txt").body, "held");
}

TEST_F(FaultsTest, CutBodyEndsTheConnectionShort) {
  ASSERT_EQ(server_.authed("PUT", "/files/cut.txt", std::string(1000, 'z')).status, 201);
  // Added after the upload, because a rule without a method would also match the PUT and be used
  // up by it.
  server_.add_fault({{"path", "/files/cut.txt"}, {"cut_body", true}, {"times", 1}});
  // The declared length is not met: a careful reader reports a failure.
  EXPECT_THROW(server_.authed("GET", "/files/cut.txt"), std::runtime_error);
  // The rule is spent, and the stored file still has its 1000 bytes: the cut affected the answer,
  // not the content.
  EXPECT_EQ(server_.authed("GET", "/files/cut.txt").body.size(), 1000u);
}

TEST_F(FaultsTest, DropClosesWithoutAnswer) {
  server_.add_fault({{"path", "/blobs/config"}, {"drop", true}, {"times", 1}});
  // With no status line to read, the client helper throws instead of returning a reply.
  EXPECT_THROW(server_.authed("GET", "/blobs/config"), std::runtime_error);
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 200);
}

TEST_F(FaultsTest, RedirectKinds) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    json rule;
    int status;
    std::string location;
  };
  // Where a rule gives no status the answer is 307, as in the first and last rows; the others
  // override it. The relative and absolute kinds point to a "/_via/..." hop, the query string
  // "?x=1" is kept, and a given location is sent as it stands.
  const Case cases[] = {
      {{{"redirect", "relative"}}, 307, "/_via/r/auth/token?x=1"},
      {{{"redirect", "absolute"}, {"status", 308}}, 308, "http://127.0.0.1:" + port + "/_via/a/auth/token?x=1"},
      {{{"redirect", "cross_host"}, {"status", 302}}, 302, "http://localhost:" + port + "/auth/token?x=1"},
      {{{"redirect", "https"}, {"status", 301}}, 301, "https://127.0.0.1:" + port + "/auth/token?x=1"},
      {{{"redirect", "location"}, {"location", "../elsewhere"}}, 307, "../elsewhere"},
  };
  // A valid key exchange, so any request that got past its redirect would succeed and raise the
  // counter checked after the loop.
  const std::string body = json{{"api_key", server_.api_key()}, {"include_refresh", false}}.dump();
  for (const Case& c : cases) {
    json rule = c.rule;
    rule["path"] = "/auth/token";
    // One use per rule keeps each case from being answered by the rule of the case before it.
    rule["times"] = 1;
    server_.add_fault(rule);
    HttpReply r = server_.request("POST", "/auth/token?x=1", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << rule.dump();
    EXPECT_EQ(r.header("Location").value_or(""), c.location) << rule.dump();
  }
  EXPECT_EQ(server_.counter("token_exchanges"), 0u);  // no redirect reached the route
  // The hop prefix serves the same route, and a rule on the plain path does
  // not catch the redirected request.
  server_.add_fault({{"path", "/auth/token"}, {"redirect", "relative"}});
  // The rule above has no limit, yet it matches from the start of the path, and
  // "/_via/r/auth/token" starts differently. A client that follows the redirect therefore arrives
  // instead of going round in a loop.
  HttpReply hop = server_.request("POST", "/_via/r/auth/token", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(hop.status, 200) << hop.body;
  EXPECT_TRUE(hop.json().contains("token"));
}

TEST_F(FaultsTest, HealthUpgradeToHttpsForTheProbe) {
  server_.add_fault({{"path", "/system/health"}, {"redirect", "https"}, {"status", 308}});
  HttpReply r = server_.request("GET", "/system/health");
  EXPECT_EQ(r.status, 308);
  // Only the scheme changes; host, port and path stay those of the plain server.
  EXPECT_EQ(r.header("Location").value_or(""),
            "https://127.0.0.1:" + std::to_string(server_.port()) + "/system/health");
}

TEST_F(FaultsTest, RequestLogKeepsMethodTargetHeadersAndBody) {
  // Empties the log so that the entries can be addressed by position below.
  server_.clear_requests();
  server_.authed("POST", "/blobs/check", R"({"hashes":[]})", {{"X-Test", "one"}});
  server_.request("GET", "/nowhere?q=1");
  json log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], "/blobs/check");
  EXPECT_EQ(log[0]["body"], R"({"hashes":[]})");
  EXPECT_EQ(log[0]["status"], 200);
  bool saw_header = false, saw_auth = false;
  // Headers are logged as [name, value] pairs, so they are searched in a loop; `|=` keeps an
  // earlier find when later headers do not match.
  for (const json& h : log[0]["headers"]) {
    saw_header |= h[0] == "X-Test" && h[1] == "one";
    saw_auth |= h[0] == "Authorization" && h[1] == "Bearer " + server_.api_key();
  }
  EXPECT_TRUE(saw_header);
  EXPECT_TRUE(saw_auth);
  EXPECT_EQ(log[1]["target"], "/nowhere?q=1");
  // request() adds no credentials, and the answer is 401, not 404: the check of credentials comes
  // before the lookup of the route.
  EXPECT_EQ(log[1]["status"], 401);
  EXPECT_LT(log[0]["seq"].get<uint64_t>(), log[1]["seq"].get<uint64_t>());
  // Control calls are not logged.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(FaultsTest, BadRulesAreRefused) {
  // In turn: an unknown redirect kind, an unknown stream mode, a location redirect without its
  // location, a status that is not a number, and an array where an object is needed.
  for (const json& rule : {json{{"redirect", "sideways"}}, json{{"stream", "melt"}},
                           json{{"redirect", "location"}}, json{{"status", "five"}}, json::array({1})}) {
    // The control route is called directly so that its status can be examined.
    HttpReply r = server_.request("POST", "/_control/faults", rule.dump());
    EXPECT_EQ(r.status, 400) << rule.dump();
  }
}

TEST_F(FaultsTest, StreamedUploadInChunkedCoding) {
  std::string data;
  // The pattern repeats every 26 bytes and blocks are 1000 bytes, which is not a multiple of 26.
  // Neighbouring blocks therefore differ, and one lost or swapped would change the comparison
  // below.
  for (int i = 0; i < 30000; ++i) data += static_cast<char>('a' + i % 26);
  const long status = test_server_test::chunked_put(server_.base_url() + "/files/s/streamed.txt", data,
                                                    "Bearer " + server_.api_key(), 1000);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(server_.authed("GET", "/files/s/streamed.txt").body, data);
  bool chunked = false;
  // Reads the server's own log to prove that the upload really arrived in chunked coding; the
  // content check alone would pass with a declared length too.
  for (const json& r : server_.requests()) {
    for (const json& h : r["headers"]) {
      chunked |= h[0] == "Transfer-Encoding" && h[1] == "chunked";
    }
  }
  EXPECT_TRUE(chunked);
}

}  // namespace
}  // namespace fenndb
