// The share routes end to end: the real local API in front of a real server
// process. Each share request exchanges the key for a token of its own;
// paths and key ids reach the server encoded and unprefixed; the server's
// failures become the upstream error answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "remote_routes_fixture.h"

namespace fenndb::api::test {
namespace {

using nlohmann::json;

// The fixture is used unchanged: each test starts with r1 on c1 and with an emptied request log,
// and adds further connections as it needs them.
class ShareRoutes : public RemoteRoutesTest {};

TEST_F(ShareRoutes, UsersAndGroupsComeBackAsTheServerSentThemEachAfterItsOwnTokenExchange) {
  // The expected answers are asked of the server directly, so the test does not depend on what
  // users and groups it holds. The log is emptied afterwards so that only forwarded requests are
  // counted.
  const auto users = upstream_.authed("GET", "/auth/keys/users").json();
  const auto groups = upstream_.authed("GET", "/system/groups").json();
  upstream_.clear_requests();
  upstream_.reset_counters();

  // Two routes in two rounds make four calls and therefore eight logged requests. A token kept for
  // each route would only show in the second round.
  for (int round = 0; round < 2; ++round) {
    Reply u = call("GET", "/api/v1/shares/r1/users");
    ASSERT_EQ(u.status, 200u) << u.body;
    EXPECT_EQ(u.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(u.body), users);
    Reply g = call("GET", "/api/v1/shares/r1/groups");
    ASSERT_EQ(g.status, 200u) << g.body;
    EXPECT_EQ(json::parse(g.body), groups);
  }
  // Every request is preceded by an exchange of its own; no token is kept.
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"POST /auth/token", "GET /auth/keys/users", "POST /auth/token",
                                                    "GET /system/groups", "POST /auth/token", "GET /auth/keys/users",
                                                    "POST /auth/token", "GET /system/groups"}));
  // sent() leaves out the exchanges, which take place before there is a token to present.
  for (const auto& r : sent()) {
    auto auth = header_of(r, "Authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->starts_with("Bearer tok-")) << *auth;
  }
  // The token cache of the file routes and sync passes is left alone.
  EXPECT_EQ(state_.jwt_cache->size(), 0u);
}

TEST_F(ShareRoutes, AConnectionWithoutAKeySendsNoAuthorizationAndExchangesNothing) {
  fenndb::testing::TestServer open_server({.no_auth = true});
  // The router is already running when these entries are added, so the call below also shows that
  // the routes see later changes to the configuration.
  add_connection("open", open_server.base_url(), "");
  add_relationship("r-open", "open", "/");
  Reply r = call("GET", "/api/v1/shares/r-open/groups");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto log = open_server.requests();
  // This reads the full log and not sent(), so a token exchange would make the count 2 and fail
  // the test.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/system/groups");
  EXPECT_FALSE(header_of(log[0], "Authorization"));
}

TEST_F(ShareRoutes, UnknownRelationshipOrMissingConnectionIsNotFoundBeforeAnyRequest) {
  Reply r = call("GET", "/api/v1/shares/nope/users");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"category":"not_found","error":"not found: relationship not found: nope"})");

  // The configuration accepts a relationship whose connection does not exist; the gap is reported
  // only when a route uses it. The message then names the connection and not the relationship.
  add_relationship("orphan", "gone", "/");
  r = call("DELETE", "/api/v1/shares/orphan/links/k1");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"category":"not_found","error":"not found: connection not found: gone"})");
  // The full log is empty, so not even a token exchange took place for either call.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ShareRoutes, LinkAndShareListingsSendThePathAsGivenEncodedAsAQueryValue) {
  struct Case {
    std::string query;     // of the local request
    std::string expected;  // the server's query
  };
  // Without a path key the server is asked for the root, while a key with no value is passed on
  // without one. Reserved characters stay encoded: a bare & would begin a new key at the server
  // and a bare # would end the query. Slashes stay as they are, and keys other than path are
  // dropped.
  const std::vector<Case> cases = {
      {"", "path=/"},
      {"?path=", "path="},
      {"?path=/a%20b%26c", "path=/a%20b%26c"},
      {"?path=/d%C3%BCr/x&other=1", "path=/d%C3%BCr/x"},
      {"?path=/x%3Fy%23z", "path=/x%3Fy%23z"},
  };
  for (const auto& c : cases) {
    // The links route goes to /files/share-links and the bare route to /files/shares. Both must
    // treat the path alike, so each case runs through both.
    for (std::string_view route : {"links", ""}) {
      upstream_.clear_requests();
      const std::string local = route.empty() ? "/api/v1/shares/r1" + c.query
                                              : "/api/v1/shares/r1/" + std::string(route) + c.query;
      Reply r = call("GET", local);
      ASSERT_EQ(r.status, 200u) << local << ": " << r.body;
      auto log = sent();
      ASSERT_EQ(log.size(), 1u) << local;
      // The relationship's remote path ("/docs") never enters the request.
      EXPECT_EQ(log[0]["target"], std::string(route.empty() ? "/files/shares?" : "/files/share-links?") + c.expected)
          << local;
    }
  }
  // A second `path` key cannot be read; nothing goes out.
  upstream_.clear_requests();
  Reply twice = call("GET", "/api/v1/shares/r1/links?path=/a&path=/b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ShareRoutes, KeyIdsFillExactlyOneSegmentAndDotSegmentsAreRefused) {
  // The server holds no link with this odd id, so a fault that works once answers in its place.
  // Its path is only the beginning of the real target. A 204 has no content, and the local answer
  // becomes 200 with an ok object.
  upstream_.add_fault({{"method", "DELETE"}, {"path", "/files/share-links/"}, {"status", 204}, {"body", ""}, {"times", 1}});
  Reply r = call("DELETE", "/api/v1/shares/r1/links/a%2Fb%3Fc%23d%25e%20f");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  // The id holds a slash, a question mark, a hash, a percent sign and a space. Sent bare, the
  // slash would split it into two segments and the question mark would begin a query.
  EXPECT_EQ(log[0]["target"], "/files/share-links/a%2Fb%3Fc%23d%25e%20f");

  upstream_.clear_requests();
  // URL handling may resolve dot segments away, so an id of two dots could turn
  // /files/share-links/.. into /files/ and reach something else. The encoded spellings decode to
  // the same ids and are refused as well.
  for (std::string_view id : {"..", "%2E%2E", ".", "%2e"}) {
    Reply bad = call("DELETE", "/api/v1/shares/r1/links/" + std::string(id));
    EXPECT_EQ(bad.status, 400u) << id << ": " << bad.body;
    EXPECT_TRUE(bad.body.starts_with(R"({"category":"bad_request","error":"bad request: )")) << bad.body;
  }
  EXPECT_TRUE(upstream_.requests().empty());
  // Names that merely hold dots are ordinary ids.
  Reply dots = call("DELETE", "/api/v1/shares/r1/links/..x");
  EXPECT_EQ(dots.status, 404u) << dots.body;  // the server has no such link
  EXPECT_EQ(sent().back()["target"], "/files/share-links/..x");
}

TEST_F(ShareRoutes, SharesAreCreatedListedAndRemovedWithBodiesForwardedInKeyOrder) {
  Reply created = call("POST", "/api/v1/shares/r1", R"({"z":1,"path":"/docs/a.txt","grantee":"u-alice"})");
  ASSERT_EQ(created.status, 200u) << created.body;  // the server said 201
  const json share = json::parse(created.body);
  EXPECT_EQ(share["share"]["grantee"], "u-alice");
  // The keys were sent as z, path, grantee and arrive sorted, so the body is parsed and written
  // anew rather than copied. The key z has no meaning to the route and is still forwarded.
  EXPECT_EQ(sent().back()["body"], R"({"grantee":"u-alice","path":"/docs/a.txt","z":1})");
  EXPECT_EQ(header_of(sent().back(), "Content-Type"), "application/json");

  Reply listed = call("GET", "/api/v1/shares/r1?path=/docs/a.txt");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  // Listing the path shows that the server stored the share and did not merely accept the request.
  EXPECT_EQ(json::parse(listed.body)["shares"].size(), 1u);

  Reply removed = call("DELETE", "/api/v1/shares/r1", R"({"path":"/docs/a.txt","grantee":"u-alice"})");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(sent().back()["method"], "DELETE");
  EXPECT_EQ(sent().back()["target"], "/files/shares");
  // A DELETE carries its body to the server too; that body, not the target, says which share to
  // remove.
  EXPECT_EQ(sent().back()["body"], R"({"grantee":"u-alice","path":"/docs/a.txt"})");

  // Nothing left to remove: the server's 404 and its message come back.
  Reply again = call("DELETE", "/api/v1/shares/r1", R"({"path":"/docs/a.txt"})");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body,
            R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 404): engine refused /files/shares: no matching share"})");

  // A removal without a body, or without a JSON type, is the framework's; no request.
  upstream_.clear_requests();
  // There is neither a body nor a content type here, and the missing type is what gets reported.
  Reply none = api_->call("DELETE", "/api/v1/shares/r1");
  EXPECT_EQ(none.status, 415u);
  EXPECT_EQ(none.body, "Expected request with `Content-Type: application/json`");
  // call() adds the JSON content type because the body is not empty, so this request passes the
  // type check and fails on its syntax instead.
  Reply broken = call("POST", "/api/v1/shares/r1", "{\"path\":");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ShareRoutes, TheLinkRouteSetsTheShareBaseUrlOnObjectBodiesOnly) {
  // This connection's URL ends in a slash, and its share base has no scheme and two trailing
  // slashes. The expected bodies below show the scheme added and the slashes cut.
  add_connection("c2", upstream_.base_url() + "/", upstream_.api_key(), "share.example.com//");
  add_relationship("r2", "c2", "/");
  add_connection("c3", upstream_.base_url(), upstream_.api_key(), "");
  add_relationship("r3", "c3", "/");

  struct Case {
    std::string rel, body, expected_body;
  };
  // The first row brings a base_url of its own, which is replaced and not kept. The r1 row has no
  // share base configured and gets the connection's URL. An array or a plain string has no place
  // for the key, so it goes out unchanged.
  const std::vector<Case> cases = {
      {"r2", R"({"path":"/docs/a.txt","base_url":"http://evil.example"})",
       R"({"base_url":"http://share.example.com","path":"/docs/a.txt"})"},
      {"r3", R"({"path":"/docs/a.txt"})", R"({"base_url":")" + upstream_.base_url() + R"(","path":"/docs/a.txt"})"},
      {"r1", R"({"path":"/docs/b.txt"})", R"({"base_url":")" + upstream_.base_url() + R"(","path":"/docs/b.txt"})"},
      {"r2", R"(["/docs/a.txt"])", R"(["/docs/a.txt"])"},
      {"r2", R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    upstream_.clear_requests();
    Reply r = call("POST", "/api/v1/shares/" + c.rel + "/link", c.body);
    auto log = sent();
    ASSERT_EQ(log.size(), 1u) << c.body;
    // The request itself goes to the connection's URL, never the share base.
    EXPECT_EQ(log[0]["target"], "/files/share-link");
    EXPECT_EQ(log[0]["body"], c.expected_body);
    if (json::parse(c.body).is_object()) {
      ASSERT_EQ(r.status, 200u) << r.body;
      // The server builds the link from the base_url it was sent, so the answer shows that the
      // value really took effect.
      EXPECT_TRUE(json::parse(r.body)["url"].get<std::string>().starts_with(
          json::parse(c.expected_body)["base_url"].get<std::string>() + "/?share="))
          << r.body;
    } else {
      EXPECT_EQ(r.status, 400u) << r.body;  // the server wants an object
    }
  }
}

TEST_F(ShareRoutes, OneResendAfter401WithAFreshExchange) {
  // The fault refuses one request to this path with 401 and is then used up, so the resend can
  // succeed.
  upstream_.add_fault({{"path", "/auth/keys/users"}, {"unauthorized_next", 1}});
  Reply ok = call("GET", "/api/v1/shares/r1/users");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  // The second exchange shows that the resend did not reuse the refused token.
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"POST /auth/token", "GET /auth/keys/users", "POST /auth/token",
                                                    "GET /auth/keys/users"}));

  upstream_.clear_requests();
  // Five refusals are prepared although two are used, so the attempts stop because the client
  // gives up and not because the fault runs out.
  upstream_.add_fault({{"path", "/system/groups"}, {"unauthorized_next", 5}});
  Reply refused = call("GET", "/api/v1/shares/r1/groups");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body,
            R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 401): engine refused /system/groups: unauthorized"})");
  EXPECT_EQ(sent().size(), 2u);  // no third attempt
  EXPECT_EQ(state_.jwt_cache->size(), 0u);
}

TEST_F(ShareRoutes, ServerFailuresBecomeTheUpstreamAnswers) {
  // Longer than both lengths at which the error messages below cut off the server's text.
  const std::string long_text(1000, 'x');
  // Each fault belongs to a different path and works once, so the three calls below cannot use up
  // each other's answers.
  upstream_.add_fault({{"path", "/system/groups"}, {"status", 403}, {"body", R"({"error":"not an admin"})"}, {"times", 1}});
  upstream_.add_fault({{"path", "/auth/keys/users"}, {"status", 500}, {"body", long_text}, {"times", 1}});
  upstream_.add_fault({{"path", "/files/share-links"}, {"status", 200}, {"body", "<html>" + long_text}, {"times", 1}});

  Reply forbidden = call("GET", "/api/v1/shares/r1/groups");
  EXPECT_EQ(forbidden.status, 403u);
  // A 403 keeps its status. Because the server's body is JSON with an error key, only the text of
  // that key is quoted.
  EXPECT_EQ(forbidden.body,
            R"({"category":"upstream_rejected","error":"upstream rejected (HTTP 403): engine refused /system/groups: not an admin"})");

  Reply failed = call("GET", "/api/v1/shares/r1/users");
  // A server error is answered as 502, and the original 500 appears only in the message.
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(json::parse(failed.body)["category"], "upstream_server");
  EXPECT_EQ(json::parse(failed.body)["error"],
            "upstream server error (HTTP 500): engine failed for /auth/keys/users: " + std::string(200, 'x'));

  Reply garbled = call("GET", "/api/v1/shares/r1/links?path=/a");
  // The server said 200, but its body is not JSON. That is a fault of the upstream, so the caller
  // gets 502 under a category of its own.
  EXPECT_EQ(garbled.status, 502u);
  const json g = json::parse(garbled.body);
  EXPECT_EQ(g["category"], "upstream_protocol");
  const std::string msg = g["error"];
  EXPECT_TRUE(msg.starts_with("upstream protocol error: failed to parse /files/share-links response: ")) << msg;
  // The quoted body is cut at 500 characters: 6 for "<html>" and 494 of the filler. The failed 500
  // answer above is cut at 200 instead.
  EXPECT_TRUE(msg.ends_with("; body: <html>" + std::string(494, 'x'))) << msg;

  // A server that cannot be reached: no retry.
  add_connection("dead", "http://127.0.0.1:1", "k");
  add_relationship("r-dead", "dead", "/");
  Reply unreachable = call("GET", "/api/v1/shares/r-dead/users");
  EXPECT_EQ(unreachable.status, 502u);
  const json u = json::parse(unreachable.body);
  EXPECT_EQ(u["category"], "upstream_unreachable");
  // A connection with a key begins with a token exchange, yet the message names the path of the
  // request the exchange was for.
  EXPECT_TRUE(u["error"].get<std::string>().starts_with(
      "upstream unreachable: couldn't reach engine for /auth/keys/users: "))
      << u["error"];
}

TEST_F(ShareRoutes, ServerObjectsComeBackInKeyOrderAndEmptyAnswersAsOk) {
  // The key b occurs twice and the later value [2,1] wins. Keys are sorted at each level, so c
  // comes before d, while the array keeps its order.
  upstream_.add_fault({{"path", "/auth/keys/users"}, {"status", 200}, {"body", R"({"b":[3,1,2],"a":{"d":1,"c":2},"b":[2,1]})"}, {"times", 1}});
  Reply r = call("GET", "/api/v1/shares/r1/users");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"a":{"c":2,"d":1},"b":[2,1]})");

  // The body is only white space. It counts as no content, so there is no parse error and the
  // answer is the ok object.
  upstream_.add_fault({{"method", "DELETE"}, {"path", "/files/share-links/"}, {"status", 200}, {"body", " \n "}, {"times", 1}});
  Reply blank = call("DELETE", "/api/v1/shares/r1/links/k9");
  ASSERT_EQ(blank.status, 200u) << blank.body;
  EXPECT_EQ(blank.body, R"({"ok":true})");
}

TEST_F(ShareRoutes, TheRetryIsLoggedOnceAndNoKeyOrTokenReachesALogLine) {
  // At trace level the finest log lines are captured as well, which makes the search for secrets
  // below as wide as it can be.
  ASSERT_TRUE(log::set_filter("trace"));
  log::TEST_Capture capture;
  upstream_.add_fault({{"path", "/auth/keys/users"}, {"unauthorized_next", 1}});
  EXPECT_EQ(call("GET", "/api/v1/shares/r1/users").status, 200u);
  // The snapshot route takes the same retry path as the share routes, so its 401 must produce the
  // same log line.
  upstream_.add_fault({{"path", "/versions/snapshots"}, {"unauthorized_next", 1}});
  EXPECT_EQ(call("GET", "/api/v1/snapshots/r1").status, 200u);
  EXPECT_EQ(call("POST", "/api/v1/shares/r1/link", R"({"path":"/docs/a"})").status, 200u);
  // The filter is shared by the whole process, so it is set back for the tests that run after this
  // one.
  log::set_filter("info");

  // Two calls met one 401 each and the link call met none, so exactly two lines are expected.
  EXPECT_EQ(capture.matching("RemoteClient: 401 from engine, invalidating JWT and retrying once",
                             "fenndb_client_lib::remote")
                .size(),
            2u);
  // The tokens come from the server's own log, so the list holds the refused ones as well as their
  // replacements. Cutting 7 characters removes "Bearer " and leaves the bare token, which would be
  // found in a log line in whatever form it was written there.
  std::vector<std::string> tokens;
  for (const auto& r : upstream_.requests())
    if (auto auth = header_of(r, "Authorization")) tokens.push_back(auth->substr(7));
  // With an empty list the inner loop below would pass without having looked for a single token.
  ASSERT_FALSE(tokens.empty());
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(upstream_.api_key()), std::string::npos) << record.message;
    for (const auto& t : tokens) EXPECT_EQ(record.message.find(t), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace fenndb::api::test
