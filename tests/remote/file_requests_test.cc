// Answer handling of the file, share and connection route requests, over a
// loopback server that answers as the case needs.
#include <gtest/gtest.h>

#include "remote/remote_client.h"
#include "remote_fixture.h"

namespace fenndb::remote {
namespace {

using testing::Reply;
using testing::ScriptServer;
using testing::SeenRequest;

// The connection has no API key and gets its own new token slot, so no token exchange precedes a
// request. The tests below rely on this when they pick recorded requests by index.
RemoteClient keyless(const ScriptServer& s) {
  return RemoteClient(testing::connection(s.url(), std::nullopt), testing::app_http(), new_token_slot());
}

TEST(JsonRoutes, EmptyAndBlankBodies) {
  std::string body;
  // The handler holds `body` by reference, so each assignment below changes what the next call
  // receives.
  ScriptServer server([&](const SeenRequest&) { return Reply{200, {}, body}; });
  auto c = keyless(server);

  body = "";
  EXPECT_EQ(*c.restore_file("/a"), (nlohmann::json{{"ok", true}}));  // POST: empty reads as ok
  // The same empty body that restore_file accepts is a parse error here, yet list_share_users
  // reads it as ok. How an empty body is taken depends on the operation.
  auto get_empty = c.fetch_snapshots();
  ASSERT_FALSE(get_empty);
  EXPECT_EQ(get_empty.error().message(), "fetch_snapshots parse: error decoding response body");
  EXPECT_EQ(*c.list_share_users(), (nlohmann::json{{"ok", true}}));

  // A single space is not empty: create_snapshot passes it to the parser and fails, while
  // list_share_groups still reads it as ok.
  body = " ";
  auto post_blank = c.create_snapshot("s");
  ASSERT_FALSE(post_blank);
  EXPECT_TRUE(post_blank.error().message().starts_with("create_snapshot parse: "));
  EXPECT_EQ(*c.list_share_groups(), (nlohmann::json{{"ok", true}}));

  body = "[1]";
  EXPECT_EQ(*c.fetch_version_history("/x"), nlohmann::json::array({1}));
}

TEST(JsonRoutes, StatusesByOperation) {
  int status = 401;
  ScriptServer server([&](const SeenRequest&) { return Reply::json(status, R"({"error":"nope"})"); });
  auto c = keyless(server);
  auto snap = c.fetch_snapshots();
  // fetch_snapshots folds the 401 into a server error with fixed wording, whereas list_shares
  // keeps the rejected kind and the numeric status, so its callers can branch on them.
  EXPECT_EQ(snap.error(), ClientError::server("fetch_snapshots returned HTTP 401 Unauthorized"));
  auto shares = c.list_shares("/");
  EXPECT_EQ(shares.error().kind(), ClientError::Kind::UpstreamRejected);
  EXPECT_EQ(shares.error().http_status(), 401);
  status = 416;
  auto dl = c.download_remote_file("/f", "bytes=9-");
  EXPECT_EQ(dl.error(), ClientError::server("remote returned HTTP 416 Range Not Satisfiable for /f"));
  status = 404;
  // The path "/docs//" is reported as "/docs/", with the doubled slash reduced to one.
  auto browse = c.browse_connection("/docs//");
  EXPECT_EQ(browse.error(), ClientError::server("remote returned HTTP 404 Not Found for /docs/"));
  // The absent optional is left out of the query instead of being sent empty, so the target
  // carries just `offset=100`.
  auto listing = c.list_remote_directory("/d", std::nullopt, 100);
  EXPECT_EQ(listing.error().kind(), ClientError::Kind::UpstreamRejected);
  auto seen = server.requests();
  EXPECT_EQ(seen.back().target, "/files/d?offset=100");
  // The slashes in the id travel as %2F, which keeps it a single path segment. The message shows
  // the route template in place of the id and takes "nope" from the `error` field of the body.
  auto revoke = c.revoke_share_link("k/../x");
  EXPECT_EQ(revoke.error().message(), "engine refused /files/share-links/{key_id}: nope");
  EXPECT_EQ(server.requests().back().target, "/files/share-links/k%2F..%2Fx");
}

TEST(JsonRoutes, BodiesGoOutSortedAndCompact) {
  ScriptServer server([](const SeenRequest&) { return Reply::json(200, "{}"); });
  auto c = keyless(server);
  ASSERT_TRUE(c.create_share(nlohmann::json::parse(R"({ "z": 1, "a": { "y": 2, "b": 3 } })")));
  ASSERT_TRUE(c.create_share_link(nlohmann::json::parse("[1, 2]")));
  // A limit of 0 is a value like any other and must reach the body, not be dropped as unset.
  ASSERT_TRUE(c.search_remote_files("/p", "q", 0, 7));
  auto seen = server.requests();
  EXPECT_EQ(seen[0].body, R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(seen[1].body, "[1,2]");
  EXPECT_EQ(seen[2].body, R"({"limit":0,"offset":7,"path":"/p","query":"q"})");
}

TEST(ProxyAndPortal, PassOnAndNoDoubleSlash) {
  ScriptServer server([](const SeenRequest& r) {
    if (r.target == "/auth/token") return Reply::json(200, R"({"token":"t.x-y"})");
    return Reply{404, {}, "gone"};
  });
  RemoteClient c(testing::connection(server.url() + "/"), testing::app_http(), new_token_slot());
  // A 404 from the remote is a successful result here, with status and body handed on unchanged.
  // The empty second argument adds no "?" to the target.
  auto proxied = c.proxy_get("a/b", "");
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status, 404);
  EXPECT_EQ(proxied->body, "gone");
  EXPECT_FALSE(proxied->header("content-type"));
  EXPECT_EQ(server.requests().back().target, "/a/b");
  auto link = c.portal_link("/a b");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, server.url() + "/?token=t.x-y&page=files&path=/a%20b");
  EXPECT_EQ(server.count("/auth/token"), 2u);  // a portal token is never the cached one
}

TEST(RemoteEventStream, RetriedOnceAfterA401AndStreamed) {
  std::atomic<int> attempts{0};
  // Token requests return before the counter is touched, so `attempts` counts stream requests
  // alone.
  ScriptServer server([&](const SeenRequest& r) {
    if (r.target == "/auth/token") return Reply::json(200, R"({"token":"fresh"})");
    if (attempts++ == 0) return Reply::json(401, "{}");
    return Reply{200, {{"Content-Type", "text/event-stream"}}, "event: entries_created\ndata: {}\n\n"};
  });
  auto slot = new_token_slot();
  // A filled slot makes the first attempt go out without an exchange. The order is therefore
  // stream with "stale", token exchange, stream with "fresh": three requests.
  slot->token = "stale";
  RemoteClient c(testing::connection(server.url()), testing::app_http(), slot);
  std::string got;
  auto stream = c.open_event_stream("", [&](const HttpResponse&, std::string_view b) {
    got += b;
    return true;
  });
  ASSERT_TRUE(stream);
  // The "{}" of the 401 never reached the callback; only the accepted answer is streamed.
  EXPECT_EQ(got, "event: entries_created\ndata: {}\n\n");
  EXPECT_EQ(*slot->token, "fresh");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/system/events?events=entries_created,entries_deleted&path_prefix=");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer fresh");
}

TEST(RemoteEventStream, StreamOutlivesTheDefaultLimit) {
  // The body of an open stream has no time limit; only its head has one.
  testing::ShortLimit limit(std::chrono::milliseconds(200));
  ScriptServer server;
  server.set_handler([](const SeenRequest&) {
    Reply r;
    r.fault = Reply::Fault::kRaw;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    // Sent 600 ms after the head and first chunk, three times the 200 ms limit set above.
    r.raw_tail = "6\r\n world\r\n0\r\n\r\n";
    r.tail_delay = std::chrono::milliseconds(600);
    return r;
  });
  auto c = keyless(server);
  std::string got;
  auto start = std::chrono::steady_clock::now();
  auto stream = c.open_event_stream("/", [&](const HttpResponse&, std::string_view b) {
    got += b;
    return true;
  });
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(got, "hello world");  // the second block came after the limit
  // Proves that the tail was really held back, so the test cannot pass on a quick answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace fenndb::remote
