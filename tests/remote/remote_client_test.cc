/*
 * Drives RemoteClient and the redirect helpers, mostly against scripted HTTP servers on loopback,
 * and checks both the returned result and the requests the server recorded. A TokenServer answers
 * the exchange of API key for token itself and hands other requests to the test's handler; with a
 * bare ScriptServer the test scripts the exchange too. A token passes from the exchange into a
 * token slot and from there into the authorization header, so tests that preset, share or forget a
 * slot steer that path. Handlers run on server threads while the client call waits, which lets a
 * test change state in the middle of a request.
 */
#include "remote/remote_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/log.h"
#include "remote_fixture.h"

namespace fenndb::remote {
namespace {

using testing::connection;
using testing::Reply;
using testing::ScriptServer;
using testing::SeenRequest;
using testing::TokenServer;

TEST(RemoteClient, ApiKeyOnlyForApiKeyAuth) {
  auto c = connection("h/", "k");
  EXPECT_TRUE(RemoteClient(c, testing::app_http(), new_token_slot()).has_api_key());
  // The record still holds the key "k" here, so the false result comes from the auth type alone.
  c.auth_type = records::AuthType::kNone;
  EXPECT_FALSE(RemoteClient(c, testing::app_http(), new_token_slot()).has_api_key());
  // connection() picks kNone when there is no key, so kApiKey is set by hand to get the opposite
  // mismatch: the right type with nothing to send.
  c = connection("h", std::nullopt);
  c.auth_type = records::AuthType::kApiKey;
  EXPECT_FALSE(RemoteClient(c, testing::app_http(), new_token_slot()).has_api_key());
  EXPECT_EQ(RemoteClient(c, testing::app_http(), new_token_slot()).base_url(), "http://h");
}

TEST(RemoteClient, OneExchangePerConnectionSharedByItsClients) {
  TokenServer ts([](const SeenRequest&) { return Reply::json(200, R"({"hash_algorithm":"blake3","chunk_size":4,"chunk_hash_prefix":"p"})"); });
  JwtCache cache;
  auto http = testing::app_http();
  RemoteClient a(connection(ts.server.url(), "secret-key"), http, cache.slot("c1"));
  RemoteClient b(connection(ts.server.url(), "secret-key"), http, cache.slot("c1"));
  RemoteClient other(connection(ts.server.url(), "secret-key", "c2"), http, cache.slot("c2"));
  ASSERT_TRUE(a.get_blob_config());
  ASSERT_TRUE(b.get_blob_config());
  // Client b found the token that a had put in the slot for "c1", so its request needed no
  // exchange. The client for "c2" has a slot of its own and has to exchange again, although server
  // and key are the same.
  EXPECT_EQ(ts.exchanges, 1);
  ASSERT_TRUE(other.get_blob_config());
  EXPECT_EQ(ts.exchanges, 2);

  auto seen = ts.server.requests();
  // In order: the exchange and config request of a, the config request of b, then the exchange and
  // config request of the "c2" client. Indexes 0 and 3 are therefore the exchanges.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/auth/token");
  EXPECT_EQ(seen[0].body, R"({"api_key":"secret-key","include_refresh":false})");
  // The exchange carries the key in its body, with no authorization header beside it.
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[4].header("authorization"), "Bearer tok-2");
}

TEST(RemoteClient, A401EmptiesTheSlotAndRetriesOnceWithANewToken) {
  // The lower filter lets debug records into the capture, so the search for secrets at the end
  // covers them too. It is set back to "info" afterwards because later tests share the log.
  log::set_filter("debug");
  log::TEST_Capture logs;
  std::atomic<int> refusals{1};
  TokenServer ts([&](const SeenRequest&) {
    // The counter goes from 1 to 0 on the first config request, which is refused. Later requests
    // see 0 or less and get the 200.
    if (refusals-- > 0) return Reply::json(401, R"({"error":"expired"})");
    return Reply::json(200, R"({"hash_algorithm":"blake3","chunk_size":4,"chunk_hash_prefix":"p"})");
  });
  auto slot = new_token_slot();
  // A preset token makes the first request go out without an exchange, which is why seen[0] below
  // is already the config request.
  slot->token = "stale";
  RemoteClient client(connection(ts.server.url()), testing::app_http(), slot);
  ASSERT_TRUE(client.get_blob_config());
  EXPECT_EQ(ts.exchanges, 1);
  EXPECT_EQ(*slot->token, "tok-1");
  auto seen = ts.server.requests();
  // The config request with "stale", the exchange that the 401 brought about, and the repeated
  // config request with "tok-1".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer stale");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(logs.matching("RemoteClient: 401 from engine, invalidating JWT and retrying once",
                          "fenndb_client_lib::remote").size(), 1u);
  // Neither a token from the server nor the API key may appear in a captured message; "key-1" is
  // the default key of connection().
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("tok-"), std::string::npos);
    EXPECT_EQ(r.message.find("key-1"), std::string::npos);
  }
  log::set_filter("info");
}

TEST(RemoteClient, ASecond401IsFinal) {
  TokenServer ts([](const SeenRequest&) { return Reply::json(401, R"({"error":"no"})"); });
  RemoteClient client(connection(ts.server.url()), testing::app_http(), new_token_slot());
  auto got = client.get_blob_config();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::UpstreamRejected);
  EXPECT_EQ(got.error().status(), 401);
  // The text after the colon is the "error" field of the JSON reply, while the path names the
  // request that was refused.
  EXPECT_EQ(got.error().message(), "engine refused /blobs/config: no");
  // The slot starts empty, so the first attempt needs one exchange. The 401 empties the slot again
  // and the retry needs a second. After that retry the client gives up, which leaves two exchanges
  // and two config requests.
  EXPECT_EQ(ts.exchanges, 2);
  EXPECT_EQ(ts.server.count("/blobs/config"), 2u);
}

TEST(RemoteClient, OtherStatusesAndFailuresAreNotRetried) {
  for (int status : {403, 404, 500}) {
    TokenServer ts([&](const SeenRequest&) { return Reply::json(status, "{}"); });
    RemoteClient client(connection(ts.server.url()), testing::app_http(), new_token_slot());
    EXPECT_FALSE(client.get_blob_config());
    // One request means that neither a 403 nor a server error sets off the retry that a 401 does.
    EXPECT_EQ(ts.server.count("/blobs/config"), 1u) << status;
  }
}

TEST(RemoteClient, WithoutAKeyNoAuthorizationAndStillOneRetry) {
  ScriptServer server([](const SeenRequest&) { return Reply::json(401, "{}"); });
  RemoteClient client(connection(server.url(), std::nullopt), testing::app_http(), new_token_slot());
  // With no key there is nothing to exchange. The server records each request, so the count of two
  // below also shows that no exchange was tried, here or during the retry.
  EXPECT_EQ(client.get_jwt(), std::nullopt);
  EXPECT_FALSE(client.get_blob_config());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(r.has("authorization"));
}

TEST(RemoteClient, FailedExchangeFallsBackToTheRawKeyAndWarns) {
  log::TEST_Capture logs;
  ScriptServer server([](const SeenRequest& r) {
    if (r.target == "/auth/token") return Reply::json(500, "boom");
    return Reply::json(200, "{}");
  });
  auto slot = new_token_slot();
  RemoteClient client(connection(server.url(), "raw-key"), testing::app_http(), slot);
  EXPECT_EQ(client.get_jwt(), "Bearer raw-key");
  // The raw key serves as the bearer value for this call but is not stored. Had it been cached as
  // a token, the second get_jwt() below would not have reached the server.
  EXPECT_FALSE(slot->token);
  auto warnings = logs.matching("JWT token exchange failed: server error: token exchange returned HTTP 500 "
                                "Internal Server Error for " + server.url());
  // The warnings were collected before the second get_jwt(), so the count of one belongs to a
  // single failed exchange.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.find("raw-key"), std::string::npos);
  EXPECT_EQ(client.get_jwt(), "Bearer raw-key");
  EXPECT_EQ(server.count("/auth/token"), 2u);  // no back-off, no negative cache
}

TEST(RemoteClient, ForgottenSlotDropsATokenExchangedMeanwhile) {
  JwtCache cache;
  auto slot = cache.slot("c1");
  ScriptServer server;
  server.set_handler([&](const SeenRequest& r) {
    if (r.target == "/auth/token") {
      // This runs on a server thread while get_jwt() waits for the reply. forget() must therefore
      // not need a lock that get_jwt() holds during the exchange, or the two would wait for each
      // other.
      cache.forget("c1");  // the connection's key changes while the exchange runs
      return Reply::json(200, R"({"token":"old-host-token"})");
    }
    return Reply::json(200, "{}");
  });
  RemoteClient client(connection(server.url()), testing::app_http(), slot);
  // The caller that was already waiting still gets the token, but it must not land in the slot.
  // Otherwise a token obtained with the former settings would be used by later requests.
  EXPECT_EQ(client.get_jwt(), "Bearer old-host-token");
  EXPECT_FALSE(slot->token);
}

TEST(TokenExchange, AnswerForms) {
  // Errors are compared by their beginning because several go on with the server's URL, whose port
  // differs on each run, or with the parser's own text.
  struct Case { Reply reply; std::optional<std::string> token; std::string error_prefix; } cases[] = {
      {Reply::json(200, R"({"token":""})"), std::nullopt, "token exchange returned a token that is empty or not"},
      {Reply::json(200, R"({"token":"t","extra":1})"), "t", ""},
      {Reply::json(200, R"({"token":5})"), std::nullopt, "token exchange response missing 'token' field"},
      {Reply::json(200, R"({"token":null})"), std::nullopt, "token exchange response missing 'token' field"},
      {Reply::json(200, R"(["token"])"), std::nullopt, "token exchange response missing 'token' field"},
      {Reply::json(200, "not json"), std::nullopt, "token exchange response parse failed: "},
      {Reply::redirect(303, "/elsewhere"), std::nullopt, "token exchange returned HTTP 303 See Other for "},
      {Reply::redirect(300, "/elsewhere"), std::nullopt, "token exchange returned HTTP 300 Multiple Choices for "},
      {Reply{301, {}, {}}, std::nullopt, "token exchange returned HTTP 301 Moved Permanently with no Location header (chain: "},
      {Reply::redirect(302, "/caf\xC3\xA9"), std::nullopt, "token exchange returned HTTP 302 Found with no Location header"},
      {Reply::redirect(307, "http://other.invalid/auth/token"), std::nullopt, "token exchange refused the HTTP 307"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const SeenRequest&) { return c.reply; });
    RemoteClient client(connection(server.url()), testing::app_http(), new_token_slot());
    auto got = client.exchange_token("k");
    if (c.token) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.token);
    } else {
      ASSERT_FALSE(got);
      // A reply that cannot be parsed, a bad token field and a redirect that is not followed have
      // the same kind, so only the message tells them apart.
      EXPECT_EQ(got.error().kind(), ClientError::Kind::Server);
      EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
    }
    // The redirect cases end after the first answer. For the 307 to another host this matters
    // most, as following it would send the API key in the body to a different origin.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(TokenExchange, OnlyVisibleAsciiTokensAreTaken) {
  // A usable token is not empty and has only bytes from 0x21 to 0x7E, so spaces, tabs, line
  // breaks, 0x7F and UTF-8 bytes are refused. The last case needs its explicit length of 3: a
  // plain literal would end at the NUL and leave the ordinary token "a".
  struct Case { std::string token; bool usable; } cases[] = {
      {"eyJhbGciOi.J9-_~+/=", true}, {"", false},          {"a\r\nX-Evil: 1", false}, {"a b", false},
      {"a\tb", false},               {"a\x7F", false},     {"caf\xC3\xA9", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(is_usable_token(c.token), c.usable);
  }
}

TEST(TokenExchange, ATokenWithALineBreakIsNeverCached) {
  ScriptServer server([](const SeenRequest& r) {
    // In this raw string the \r\n are JSON escapes, so the line break first appears when the
    // client parses the body. Placed in a header, such a token would start a second header line.
    if (r.target == "/auth/token") return Reply::json(200, R"({"token":"bad\r\nX-Evil: 1"})");
    return Reply::json(200, "{}");
  });
  auto slot = new_token_slot();
  RemoteClient client(connection(server.url(), "key-1"), testing::app_http(), slot);
  // The exchange fails, so the raw key is used and the next request tries again.
  EXPECT_EQ(client.get_jwt(), "Bearer key-1");
  EXPECT_FALSE(slot->token);
  // The request itself succeeds with the raw key. It needs a token first and the slot is still
  // empty, which accounts for the second exchange counted below.
  auto answer = client.send_with_retry({.method = "GET", .url = server.url() + "/x"}, kDefaultLimit);
  ASSERT_TRUE(answer) << answer.error().description();
  EXPECT_EQ(answer->status, 200);
  size_t exchanges = 0;
  for (const auto& r : server.requests()) exchanges += r.target == "/auth/token";
  EXPECT_EQ(exchanges, 2u);
}

TEST(TokenExchange, FollowsFourRedirectsWithTheSameBodyNotFive) {
  for (int hops : {4, 5}) {
    ScriptServer server;
    server.set_handler([&](const SeenRequest& r) {
      // "/auth/token" counts as step 0, and "/r3" gives 3 once its first two characters are cut
      // off.
      int n = r.target == "/auth/token" ? 0 : std::stoi(r.target.substr(2));
      // Even steps answer 307 and odd ones 308, so both codes are covered in one chain. With hops
      // at 4, steps 0 to 3 redirect and "/r4" returns the token. With hops at 5, "/r4" redirects
      // once more.
      if (n < hops) return Reply::redirect(n % 2 ? 308 : 307, "/r" + std::to_string(n + 1));
      return Reply::json(200, R"({"token":"t"})");
    });
    RemoteClient client(connection(server.url()), testing::app_http(), new_token_slot());
    auto got = client.exchange_token("k");
    auto seen = server.requests();
    if (hops == 4) {
      ASSERT_TRUE(got);
      ASSERT_EQ(seen.size(), 5u);
      // The body has to be sent again at each step, since the key travels there and the last
      // server could not issue a token without it.
      for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, R"({"api_key":"k","include_refresh":false})");
      }
    } else {
      ASSERT_FALSE(got);
      // The count is also five here: the answer of "/r4" is the fifth redirect, and the client
      // stops instead of requesting "/r5". The chain in the message still lists "/r5" as the place
      // it would have gone next.
      EXPECT_EQ(seen.size(), 5u);
      std::string arrow = " \xE2\x86\x92 ";
      std::string b = server.url();
      EXPECT_EQ(got.error().message(), "token exchange exceeded 5 redirects (chain: " + b + "/auth/token" + arrow + b +
                                           "/r1" + arrow + b + "/r2" + arrow + b + "/r3" + arrow + b + "/r4" + arrow +
                                           b + "/r5)");
    }
  }
}

TEST(TokenExchange, A401AfterARedirectNamesTheChain) {
  ScriptServer server;
  server.set_handler([&](const SeenRequest& r) {
    if (r.target == "/auth/token") return Reply::redirect(301, "/v2/token");
    return Reply::json(401, "{}");
  });
  // The trailing slash must be dropped when the exchange URL is built, because the expected chain
  // has a single slash before "auth/token".
  RemoteClient client(connection(server.url() + "/"), testing::app_http(), new_token_slot());
  auto got = client.exchange_token("k");
  ASSERT_FALSE(got);
  // The final URL comes first and the chain in brackets starts at the original one, so a reader
  // can see that the refusal came from the redirect target.
  EXPECT_EQ(got.error().message(), "token exchange returned HTTP 401 Unauthorized for " + server.url() +
                                       " (after redirect: " + server.url() + "/auth/token \xE2\x86\x92 " +
                                       server.url() + "/v2/token) \xE2\x80\x94 check that the connection URL is "
                                       "correct and that the engine is reachable");
}

TEST(TokenExchange, RefusedPortIsAServerError) {
  RemoteClient client(connection("127.0.0.1:" + std::to_string(test::free_port())), testing::app_http(),
                      new_token_slot());
  auto got = client.mint_portal_token();
  ASSERT_FALSE(got);
  // Only the start is compared because the port is picked anew on each run.
  EXPECT_TRUE(got.error().message().starts_with("token exchange POST to http://127.0.0.1:")) << got.error().message();
  EXPECT_NE(got.error().message().find("connection refused"), std::string::npos);
  RemoteClient keyless(connection("h", std::nullopt), testing::app_http(), new_token_slot());
  // The missing key is noticed before anything is sent: host "h" would otherwise give a transport
  // error, not this one.
  EXPECT_EQ(keyless.mint_portal_token().error(),
            ClientError::not_found("connection has no API key; cannot mint a portal token"));
}

// ---- redirects of authorized requests ----

struct Hop {
  std::string auth;
  std::string method;
  std::string body;
};

TEST(Redirects, SameOriginKeepsMethodBodyAndAuthorization) {
  // Many HTTP clients turn a POST into a GET on 301 and 302. Here the method and body must survive
  // those two just as they do 307 and 308, or the diff request would lose its root hash.
  for (int status : {301, 302, 307, 308}) {
    ScriptServer server([&](const SeenRequest& r) {
      if (r.target == "/sync/diff") return Reply::redirect(status, "/v2/sync/diff");
      return Reply::json(200, R"({"root_hash":"r","changes":{"files_added":[],"files_modified":[],"files_deleted":[],"symlinks_added":[],"symlinks_modified":[],"symlinks_deleted":[]}})");
    });
    auto slot = new_token_slot();
    // The preset token keeps the exchange out of the recording, so seen[0] is the original request
    // and seen[1] the redirected one.
    slot->token = "t";
    RemoteClient client(connection(server.url()), testing::app_http(), slot);
    ASSERT_TRUE(client.sync_diff("h1")) << status;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v2/sync/diff");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, R"({"since_root_hash":"h1"})");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer t");
  }
}

TEST(Redirects, CrossOriginDropsAuthorizationForTheRestOfTheChain) {
  ScriptServer far([](const SeenRequest& r) {
    if (r.target == "/hop") return Reply::redirect(302, "/final");
    return Reply::json(200, "{}");
  });
  ScriptServer near([&](const SeenRequest&) { return Reply::redirect(307, far.url() + "/hop"); });
  auto slot = new_token_slot();
  slot->token = "t";
  RemoteClient client(connection(near.url()), testing::app_http(), slot);
  ASSERT_TRUE(client.remote_get_json(near.url() + "/versions/snapshots", "fetch_snapshots"));
  EXPECT_EQ(near.requests().at(0).header("authorization"), "Bearer t");
  auto seen = far.requests();
  // The second hop stays on the far server. Comparing each step with the one before would find the
  // same origin there, so the client has to remember that the header was dropped.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_FALSE(seen[1].has("authorization"));  // back on one origin, still dropped
}

TEST(Redirects, NotFollowedAnswersReachTheCaller) {
  struct Case { Reply reply; uint16_t status; } cases[] = {
      {Reply::redirect(303, "/x"), 303},
      {Reply::redirect(300, "/x"), 300},
      {Reply{302, {}, {}}, 302},                      // no Location
      {Reply::redirect(301, "/caf\xC3\xA9"), 301},    // a byte outside tab and 0x20..0x7E
      {Reply::redirect(308, "http://[bad/"), 308},    // does not resolve
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const SeenRequest&) { return c.reply; });
    // Without a key there is no exchange, so the scripted redirect meets the config request itself
    // and the count of one below is exact.
    RemoteClient client(connection(server.url(), std::nullopt), testing::app_http(), new_token_slot());
    auto got = client.get_blob_config();
    ASSERT_FALSE(got);
    // A redirect that cannot be followed is treated like any other unexpected status: the caller
    // gets an error that carries the original code.
    EXPECT_EQ(got.error().kind(), ClientError::Kind::UpstreamServer);
    EXPECT_EQ(got.error().status(), c.status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(Redirects, FiveAreFollowedAndTheSixthAnswerIsReturned) {
  ScriptServer server([](const SeenRequest&) { return Reply::redirect(307, ""); });  // empty: the same URL
  RemoteClient client(connection(server.url(), std::nullopt), testing::app_http(), new_token_slot());
  auto got = client.send_authorized({.method = "GET", .url = server.url() + "/loop"}, kDefaultLimit);
  // Running out of redirects is not an error at this level: the last 307 is handed back as an
  // ordinary answer. The token exchange differs, as it fails at its fifth redirect.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 307);
  // One original request plus five followed redirects.
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(Redirects, UnparseableBaseFailsBeforeSending) {
  // The space in the host makes the URL invalid. The "builder error" in the message shows that the
  // request failed while it was being put together, not on the network.
  RemoteClient client(connection("http://exa mple.com", std::nullopt), testing::app_http(), new_token_slot());
  auto got = client.get_blob_config();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::UpstreamUnreachable);
  EXPECT_TRUE(got.error().message().starts_with("transport error talking to engine for /blobs/config: builder error"))
      << got.error().message();
}

TEST(RedirectClients, ClassByExactLimit) {
  using std::chrono::milliseconds;
  const HttpClient* def = &redirect_client_for_timeout(kDefaultLimit);
  // Addresses are compared because the clients are shared: equal limits must give the same object.
  // 21'600'000 ms is six hours, written out to show that the value decides and not the constant
  // used.
  EXPECT_EQ(&redirect_client_for_timeout(kTransferLimit), &redirect_client_for_timeout(milliseconds(21'600'000)));
  EXPECT_NE(&redirect_client_for_timeout(kTransferLimit), def);
  EXPECT_NE(&redirect_client_for_timeout(kLongLimit), def);
  // The match is exact, with no rounding to the nearest class. 21'600'500 is half a second over
  // the transfer limit and already falls back to the default client.
  for (auto ms : {10'000, 181'000, 21'600'500}) EXPECT_EQ(&redirect_client_for_timeout(milliseconds(ms)), def);
  EXPECT_EQ(redirect_client_for_timeout(kLongLimit).options().timeout, kLongLimit);
  // The client follows nothing by itself, which leaves the rules on origin, method and
  // authorization to the code that sends through it.
  EXPECT_EQ(redirect_client_for_timeout(kTransferLimit).options().max_redirects, 0);
}

// A detached stream reader can still be sending while the process exits. The
// handler registered first runs last, after every static destructor, and lets
// the reader send once more: a client freed at exit shows as a use after free.
std::atomic<int> g_sends_done{0};

void let_the_reader_send_again() {
  int seen = g_sends_done.load();
  // Waits for two more sends because the first to finish may have begun before the count was read;
  // the second must have begun after it. The loop ends after about 500 times 10 ms, so a reader
  // that has stopped cannot hold up the exit.
  for (int i = 0; i < 500 && g_sends_done.load() < seen + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(RedirectClients, StayUsableWhileTheProcessExits) {
  // The block runs in a child process, so the exit does not end the test run, and a crash during
  // teardown shows up as something other than exit code 0. The first send comes after the atexit()
  // call, so statics created by that send are destroyed before the handler runs.
  EXPECT_EXIT(
      {
        std::atexit(let_the_reader_send_again);
        HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/events";
        (void)send_following_redirects(req, kDefaultLimit);
        std::thread([req] {
          // The loop has no end of its own; the thread is detached and stops with the process.
          for (;;) {
            (void)send_following_redirects(req, kDefaultLimit);
            // Counts sends that have returned, whether they succeeded or not. The port refuses
            // connections, so each round is expected to fail.
            ++g_sends_done;
          }
        }).detach();
        while (g_sends_done.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenndb::remote

namespace fenndb::remote {
namespace {

TEST(PlainHttpWarning, OncePerServerAndNeverForLoopback) {
  log::TEST_Capture logs;
  // Nothing answers at the far address, so each exchange there would otherwise wait for the full
  // limit. The destructor lifts the override when the test ends.
  testing::ShortLimit limit(std::chrono::milliseconds(150));
  // 192.0.2.0/24 is reserved for documentation: nothing answers there. The
  // warning is once per process, so each run takes a server of its own.
  static int run = 0;
  // The counter rises before it is added, so the first run uses port 9001 and a repeated run in
  // the same process uses 9002.
  std::string far_url = "http://192.0.2.1:" + std::to_string(9000 + ++run);
  RemoteClient far(testing::connection(far_url, "k"), testing::app_http(), new_token_slot());
  (void)far.get_jwt();
  (void)far.get_jwt();
  // The same address over https must stay silent, which shows that the warning depends on the
  // scheme as well as on the host.
  RemoteClient secure(testing::connection("https://192.0.2.1:9", "k"), testing::app_http(), new_token_slot());
  (void)secure.get_jwt();
  RemoteClient local(testing::connection("http://127.0.0.1:9", "k"), testing::app_http(), new_token_slot());
  (void)local.get_jwt();
  auto warned = logs.matching("over plain http");
  // Four calls were made, two of them to the far server. One match means that its second call was
  // silent and that neither https nor loopback warned.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find(far_url), std::string::npos);
  EXPECT_EQ(warned[0].message.find("Bearer"), std::string::npos);
}

TEST(ListenerEventsUrl, PrefixEncodedWhenGiven) {
  // Without a prefix the parameter is left out altogether instead of being sent empty.
  EXPECT_EQ(listener_events_url("http://h", std::nullopt),
            "http://h/system/events?events=entries_created,entries_deleted");
  // Slashes stay as they are, while the space becomes %20 and the two UTF-8 bytes are encoded one
  // by one as %C3%BC. The & and = must be encoded too, or "x=1" would be read as a separate
  // parameter and the prefix cut short.
  EXPECT_EQ(listener_events_url("http://h", "/Team Docs/\xC3\xBC&x=1"),
            "http://h/system/events?events=entries_created,entries_deleted&path_prefix=/Team%20Docs/%C3%BC%26x%3D1");
}

}  // namespace
}  // namespace fenndb::remote
