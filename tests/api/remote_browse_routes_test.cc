// Browse, portal and proxy routes against a real server process: what is
// asked of the server, what comes back, the one retry after 401, the
// traversal refusal, the read cap and the proxy's header rules.
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "local_api_fixture.h"
#include "remote/remote_client.h"

namespace fenndb::api::test {
namespace {

using Json = nlohmann::json;

// Two servers take part: the local API of LocalApi, which the tests call, and upstream_, the
// remote that connection c1 points to. Tests look at both the local answer and the requests
// upstream_ recorded.
class RemoteBrowseRoutes : public LocalApi {
 protected:
  void SetUp() override {
    // The base must run first, since add_connection writes through state_.config.
    LocalApi::SetUp();
    // The URL is stored with an extra slash on purpose: the exact targets and links expected below
    // show that it does not end up doubled.
    add_connection("c1", upstream_.base_url() + "/", upstream_.api_key());
  }
  // Targets the server saw, control calls left out.
  std::vector<std::string> seen(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : upstream_.requests()) {
      std::string t = r["target"];
      if (t.starts_with(prefix)) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> authorizations(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : upstream_.requests()) {
      if (!std::string(r["target"]).starts_with(prefix)) continue;
      // Stays empty when the header is missing, so the result keeps one entry per matching
      // request, in order.
      std::string auth;
      for (const auto& h : r["headers"])
        if (boost::beast::iequals(std::string(h[0]), "authorization")) auth = h[1];
      out.push_back(auth);
    }
    return out;
  }
  // `path` as it goes into the request target (already encoded).
  void put(const std::string& path, std::string_view data) {
    // Accepts any 2xx status. These uploads are recorded upstream too, so tests that count
    // requests clear the record after them.
    ASSERT_EQ(upstream_.authed("PUT", "/files" + path, data).status / 100, 2) << path;
  }
  void set_slot(std::optional<std::string> token) {
    auto slot = state_.jwt_cache->slot("c1");
    // The server's handlers share this slot, so the token is touched only under its mutex.
    std::lock_guard g(slot->mu);
    slot->token = std::move(token);
  }
  std::optional<std::string> slot_token() {
    auto slot = state_.jwt_cache->slot("c1");
    std::lock_guard g(slot->mu);
    return slot->token;
  }

  // A separate type from the TestServer behind api_; the full name keeps the two apart.
  fenndb::testing::TestServer upstream_;
};

TEST_F(RemoteBrowseRoutes, BrowseListsOnlyFoldersInTheServersOrder) {
  put("/docs/a.txt", "a");
  put("/docs/photos/p.jpg", "p");
  put("/docs/.hidden/h", "h");
  put("/My%20Files/x", "x");
  // Four spellings of the root, all answered with path "/".
  for (const char* q : {"", "?path=", "?path=/", "?path=//"}) {
    Json root = json_of(call("GET", std::string("/api/v1/connections/c1/browse") + q));
    EXPECT_EQ(root["path"], "/") << q;
    std::vector<std::string> full;
    for (const auto& e : root["entries"]) full.push_back(e["full_path"]);
    EXPECT_EQ(full.size(), 2u) << root;
    // Names come back decoded, "/My Files" rather than "/My%20Files". The order is left open here
    // and pinned by the next test.
    for (const auto& f : full) EXPECT_TRUE(f == "/docs" || f == "/My Files") << f;
  }
  for (const char* q : {"?path=docs", "?path=/docs///"}) {
    // Drops the uploads and the previous round, so that exactly one listing request can be
    // expected.
    upstream_.clear_requests();
    Json docs = json_of(call("GET", std::string("/api/v1/connections/c1/browse") + q));
    EXPECT_EQ(docs["path"], "/docs") << q;
    std::vector<std::string> names;
    for (const auto& e : docs["entries"]) {
      names.push_back(e["name"]);
      EXPECT_EQ(e["full_path"], "/docs/" + std::string(e["name"]));
    }
    std::sort(names.begin(), names.end());
    // The file a.txt is gone, but a folder with a leading dot is kept.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "photos"})) << docs;
    // Both "docs" and "/docs///" are brought to one leading and one trailing slash before they are
    // sent.
    EXPECT_EQ(seen("/files"), std::vector<std::string>{"/files/docs/"}) << q;
  }
  upstream_.clear_requests();
  // A plus in the query is read as a space and leaves for the server as %20.
  Json mine = json_of(call("GET", "/api/v1/connections/c1/browse?path=My+Files"));
  EXPECT_EQ(mine["path"], "/My Files");
  EXPECT_EQ(seen("/files"), std::vector<std::string>{"/files/My%20Files/"});
}

TEST_F(RemoteBrowseRoutes, BrowseKeepsTheServersOrderAndDropsFilesAndLinks) {
  // The canned list has z before a, so a result sorted by name would fail. Only the entries with
  // entry_type 3 come back.
  upstream_.add_fault({{"path", "/files/x/"},
                       {"status", 200},
                       {"body", R"({"items":[{"name":"z","entry_type":3},{"name":"f","entry_type":2},)"
                                R"({"name":"l","entry_type":4},{"name":"a","entry_type":3}]})"}});
  Json got = json_of(call("GET", "/api/v1/connections/c1/browse?path=/x"));
  EXPECT_EQ(got, Json::parse(R"({"path":"/x","entries":[{"name":"z","full_path":"/x/z"},)"
                             R"({"name":"a","full_path":"/x/a"}]})"));
  upstream_.add_fault({{"path", "/files/e/"}, {"status", 200}, {"body", R"({"items":[]})"}});
  // An empty folder gives an empty array, not null or a missing field.
  EXPECT_EQ(json_of(call("GET", "/api/v1/connections/c1/browse?path=/e"))["entries"], Json::array());
}

TEST_F(RemoteBrowseRoutes, BrowseFailuresAreBadGatewayAroundTheServerError) {
  struct Case {
    Json rule;
    std::string error;
  };
  // Each rule applies once, so the first is used up before the second is tried. The second answers
  // 200, but its item lacks entry_type, so the failure comes from parsing and not from the status.
  const Case cases[] = {
      {{{"path", "/files/docs/"}, {"status", 404}, {"times", 1}},
       "bad gateway: server error: remote returned HTTP 404 Not Found for /docs/"},
      {{{"path", "/files/docs/"}, {"status", 200}, {"times", 1}, {"body", R"({"items":[{"name":"x"}]})"}},
       "bad gateway: server error: failed to parse directory listing for /docs/: "},
  };
  for (const Case& c : cases) {
    upstream_.add_fault(c.rule);
    Reply r = call("GET", "/api/v1/connections/c1/browse?path=/docs");
    EXPECT_EQ(r.status, 502u) << r.body;
    Json j = json_of(r);
    EXPECT_EQ(j["category"], "bad_gateway");
    EXPECT_TRUE(std::string(j["error"]).starts_with(c.error)) << j;
  }
  // Comes last, because nothing can reach the server afterwards. With no HTTP answer at all, the
  // error text changes to "failed to list".
  upstream_.stop();
  Reply down = call("GET", "/api/v1/connections/c1/browse?path=/docs");
  EXPECT_EQ(down.status, 502u);
  EXPECT_TRUE(std::string(json_of(down)["error"]).starts_with(
      "bad gateway: server error: failed to list remote directory /docs/: "))
      << down.body;
}

TEST_F(RemoteBrowseRoutes, A401IsRetriedOnceWithTheSlotEmptied) {
  put("/docs/sub/a", "a");
  set_slot("stale-token");
  // Two refusals cover both the first try and the retry, so the caller gets the failure.
  upstream_.add_fault({{"path", "/files/docs/"}, {"unauthorized_next", 2}});
  upstream_.clear_requests();
  Reply twice = call("GET", "/api/v1/connections/c1/browse?path=/docs");
  EXPECT_EQ(twice.status, 502u);
  EXPECT_NE(twice.body.find("remote returned HTTP 401 Unauthorized for /docs/"), std::string::npos) << twice.body;
  auto auths = authorizations("/files/docs/");
  // Exactly two requests: a second 401 does not start another round. This has to be an assertion,
  // since the entries are indexed next.
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0], "Bearer stale-token");
  // The slot was emptied in between: the second request carries a newly
  // minted token.
  EXPECT_NE(auths[1], "Bearer stale-token");
  // The first try used the token in the slot, so only the retry had to mint one.
  EXPECT_EQ(seen("/auth/token").size(), 1u);

  upstream_.clear_faults();
  // With a single refusal the retry succeeds and the caller sees an ordinary listing.
  upstream_.add_fault({{"path", "/files/docs/"}, {"unauthorized_next", 1}});
  Json listed = json_of(call("GET", "/api/v1/connections/c1/browse?path=/docs"));
  EXPECT_EQ(listed["entries"][0]["name"], "sub");
}

TEST_F(RemoteBrowseRoutes, PathsWithAParentPieceAreRefusedBeforeAnyRequest) {
  upstream_.clear_requests();
  // The check has to work on decoded text and treat a backslash as a separator: "a%5C..%5Cb"
  // becomes a\..\b, and "%2E%2E" becomes "..".
  for (const char* target : {"/api/v1/connections/c1/browse?path=/docs/../secret",
                             "/api/v1/connections/c1/browse?path=..",
                             "/api/v1/connections/c1/browse?path=a%5C..%5Cb",
                             "/api/v1/connections/c1/proxy/files/%2E%2E/%2E%2E/etc",
                             "/api/v1/connections/c1/proxy/a/../b"}) {
    Reply r = call("GET", target);
    EXPECT_EQ(r.status, 403u) << target << " -> " << r.body;
    EXPECT_EQ(json_of(r), Json({{"category", "forbidden"}, {"error", "forbidden: path traversal denied"}})) << target;
  }
  // Must come before the put below, which would itself be recorded.
  EXPECT_EQ(upstream_.requests().size(), 0u);
  // ".." inside a name is only a name.
  put("/docs/a..b/x", "x");
  EXPECT_EQ(call("GET", "/api/v1/connections/c1/browse?path=/docs/a..b").status, 200u);
}

TEST_F(RemoteBrowseRoutes, UnknownIdsAreNotFoundOnEveryRoute) {
  upstream_.clear_requests();
  // The stored id is c1, so these calls also show that ids are matched by case.
  for (const char* target : {"/api/v1/connections/C1/browse", "/api/v1/connections/C1/portal-url",
                             "/api/v1/connections/C1/proxy/system/info"}) {
    Reply r = call("GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(json_of(r)["error"], "not found: connection not found: C1") << target;
  }
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

TEST_F(RemoteBrowseRoutes, PortalLinksCarryAFreshTokenAndTheEncodedPath) {
  // The exchange count below must cover only the two links made here.
  upstream_.reset_counters();
  // The path has no leading slash and the link gains one: "My%20Files/a" becomes "/My%20Files/a".
  Json a = json_of(call("GET", "/api/v1/connections/c1/portal-url?path=My%20Files/a"));
  const std::string url = a["url"];
  EXPECT_TRUE(url.starts_with(upstream_.base_url() + "/?token=")) << url;
  EXPECT_TRUE(url.ends_with("&page=files&path=/My%20Files/a")) << url;
  Json b = json_of(call("GET", "/api/v1/connections/c1/portal-url"));
  EXPECT_TRUE(std::string(b["url"]).ends_with("&page=files&path=/")) << b;
  EXPECT_NE(a["url"], b["url"]);
  // One exchange per link, so the links do not share a token.
  EXPECT_EQ(upstream_.counter("token_exchanges"), 2u);
  EXPECT_EQ(slot_token(), std::nullopt);  // neither read nor filled

  add_connection("nokey", upstream_.base_url());
  ASSERT_TRUE(client::update_config(*state_.config, [](records::ClientConfig& c) -> client::ClientResult<void> {
    // Copies the connection added just above. It is built by hand because add_connection would set
    // the auth type to match the key.
    records::RemoteConnection k = c.connections.back();
    k.id = "none-with-key";
    k.api_key = "k";  // stored, but auth_type none
    c.connections.push_back(k);
    return {};
  }));
  for (const char* id : {"nokey", "none-with-key"}) {
    Reply r = call("GET", fmt::format("/api/v1/connections/{}/portal-url", id));
    EXPECT_EQ(r.status, 404u) << id;
    EXPECT_EQ(json_of(r), Json({{"category", "not_found"},
                                {"error", "not found: connection has no API key; cannot mint a portal token"}}));
  }
}

TEST_F(RemoteBrowseRoutes, ProxyForwardsPathAndQueryAndPassesBackOnlyStatusTypeAndBody) {
  // The rule names no status or body, so the real answer is sent with these two headers added.
  upstream_.add_fault({{"path", "/system/info"}, {"headers", {{"Set-Cookie", "sid=1"}, {"Cache-Control", "no-store"}}}});
  upstream_.clear_requests();
  Reply r = call("GET", "/api/v1/connections/c1/proxy/system/info?a=1&b=%20x%2F",
                 {});
  EXPECT_EQ(r.status, 200u);
  // The first 16 characters are "application/json"; a charset may follow.
  EXPECT_EQ(r.header("content-type").substr(0, 16), "application/json");
  EXPECT_EQ(r.header("set-cookie"), "");
  EXPECT_EQ(r.header("cache-control"), "");
  // The body is served from the API's own origin. In a browser, sandbox stops a proxied page from
  // running scripts there, and nosniff holds it to the declared type.
  EXPECT_EQ(r.header("content-security-policy"), "sandbox");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  // This direct call is recorded as well, after the proxied one, which is why the next line looks
  // at the front.
  EXPECT_EQ(r.body, upstream_.authed("GET", "/system/info").body);
  EXPECT_EQ(seen("/system/info").front(), "/system/info?a=1&b=%20x%2F");

  // A bare "?" sends no query; the local request's own headers stay here.
  upstream_.clear_requests();
  // Goes to api_ directly because call() has no way to pass extra headers.
  Reply bare = api_->call("GET", "/api/v1/connections/c1/proxy/system/info?", {},
                          {"Cookie: local=1", "X-Extra: 1"});
  EXPECT_EQ(bare.status, 200u);
  auto reqs = upstream_.requests();
  // Token exchanges are recorded too, so a count of one also shows that this call needed none.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/system/info");
  for (const auto& h : reqs[0]["headers"]) {
    EXPECT_FALSE(boost::beast::iequals(std::string(h[0]), "cookie"));
    EXPECT_FALSE(boost::beast::iequals(std::string(h[0]), "x-extra"));
  }
}

TEST_F(RemoteBrowseRoutes, ProxyPassesEveryStatusAndSafeTypesOnly) {
  upstream_.add_fault({{"path", "/missing"}, {"status", 404}, {"body", R"({"error":"nope"})"}});
  Reply missing = call("GET", "/api/v1/connections/c1/proxy/missing");
  // Unlike browse, which turns a remote 404 into 502, the proxy hands the status through.
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"nope"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");

  upstream_.add_fault({{"path", "/odd"}, {"status", 200}, {"body", "x"}, {"headers", {{"Content-Type", "text/\xC3\xA4"}}}});
  Reply odd = call("GET", "/api/v1/connections/c1/proxy/odd");
  // A type with bytes outside ASCII is replaced by the generic one instead of being passed on.
  EXPECT_EQ(odd.header("content-type"), "application/octet-stream");

  // An answer without any Content-Type: a bare responder, since the test
  // server always names a type.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor bare(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Serves one connection and ends. It takes in the request before answering, and the error code
  // keeps a failed read or write from throwing inside the thread.
  std::thread responder([&] {
    boost::asio::ip::tcp::socket s(io);
    bare.accept(s);
    char buf[4096];
    boost::system::error_code ec;
    (void)s.read_some(boost::asio::buffer(buf), ec);
    boost::asio::write(s, boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")), ec);
  });
  // Added without a key, so no token exchange uses up the single connection the responder accepts.
  add_connection("bare", fmt::format("http://127.0.0.1:{}", bare.local_endpoint().port()));
  Reply untyped = call("GET", "/api/v1/connections/bare/proxy/x");
  // The call has to come before the join, since accept blocks until the proxy connects.
  responder.join();
  EXPECT_EQ(untyped.status, 200u);
  EXPECT_EQ(untyped.body, "hi");
  EXPECT_EQ(untyped.header("content-type"), "application/octet-stream");

  // A space and a "#" of a name reach the server as part of the name.
  put("/docs/a%20%231.txt", "one");
  // The name must be encoded again on the way out: a bare "#" would start a fragment and cut the
  // path to "/docs/a ".
  Reply named = call("GET", "/api/v1/connections/c1/proxy/files/docs/a%20%231.txt");
  EXPECT_EQ(named.status, 200u);
  EXPECT_EQ(named.body, "one");
}

TEST_F(RemoteBrowseRoutes, ProxyFailuresAreBadGateway) {
  // Past the 64 MiB cap the answer is a read failure, not a partial body.
  put("/big.bin", std::string((64u << 20) + 1, 'b'));
  // The file holds 67,108,865 bytes, one more than 64 MiB, so it is the smallest that goes over
  // the cap.
  Reply big = call("GET", "/api/v1/connections/c1/proxy/files/big.bin");
  EXPECT_EQ(big.status, 502u);
  EXPECT_TRUE(std::string(json_of(big)["error"]).starts_with("bad gateway: proxy read failed: ")) << big.body;

  // Only http and https are spoken: a file URL never reads local files.
  const auto secret = dir_.path() / "secret.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // call.
  std::ofstream(secret) << "local secret";
  // The URL points at the folder itself, so joined with "secret.txt" it names a file that really
  // exists; a fetch of it would show up in the body.
  add_connection("file", "file://" + dir_.path().string(), "k");
  Reply file = call("GET", "/api/v1/connections/file/proxy/secret.txt");
  EXPECT_EQ(file.status, 502u);
  EXPECT_EQ(file.body.find("local secret"), std::string::npos);
  EXPECT_TRUE(std::string(json_of(file)["error"]).starts_with("bad gateway: proxy fetch failed: ")) << file.body;

  // Here no answer ever starts, so the error says "fetch failed" and not "read failed" as for the
  // oversized body.
  upstream_.stop();
  Reply down = call("GET", "/api/v1/connections/c1/proxy/system/info");
  EXPECT_EQ(down.status, 502u);
  EXPECT_TRUE(std::string(json_of(down)["error"]).starts_with("bad gateway: proxy fetch failed: ")) << down.body;
}

}  // namespace
}  // namespace fenndb::api::test
