// The connection routes against the real route table and a real server
// process: the listing order, create and delete rules, the test outcomes,
// PATCH's field rules, and that an API key never leaves the process.
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "local_api_fixture.h"
#include "platform/log.h"

namespace fenndb::api::test {
namespace {

using Json = nlohmann::json;

// Both helpers check the status with EXPECT, so a wrong one is recorded and the test still goes on
// to parse the body. Tests that need the raw reply, such as the refusals, use call() directly.
class ConnectionRoutes : public LocalApi {
 protected:
  Json create(const Json& body) {
    Reply r = call("POST", "/api/v1/connections", body.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return json_of(r);
  }
  // The body is taken as text, not as Json, so a caller decides its exact bytes. The want argument
  // lets the same helper read the error object of a 404.
  Json patch(const std::string& id, const std::string& body, unsigned want = 200) {
    Reply r = call("PATCH", "/api/v1/connections/" + id, body);
    EXPECT_EQ(r.status, want) << body << " -> " << r.body;
    return json_of(r);
  }

  // A real server process for each test, since gtest builds a new fixture object every time. Its
  // counters and faults therefore start fresh.
  fenndb::testing::TestServer upstream_;
};

// Names are created as b, B, a, a, so ids[0] to ids[3] follow creation order while the listing
// must follow name order.
TEST_F(ConnectionRoutes, ListIsStablySortedByNameBytes) {
  std::vector<std::string> ids;
  for (const char* name : {"b", "B", "a", "a"})
    ids.push_back(create({{"name", name}, {"url", "example.com//"}, {"auth_type", "none"}})["id"]);
  Json list = json_of(call("GET", "/api/v1/connections"));
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names, order;
  for (const auto& c : list) {
    names.push_back(c["name"]);
    order.push_back(c["id"]);
  }
  // Byte order puts 'B' (0x42) before 'a' (0x61) and 'b' (0x62). An order that ignored case would
  // place B beside b.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b"}));
  // The two connections named "a" keep their creation order, ids[1] before ids[2+0]... that is,
  // ids[1] (B) comes first, then ids[2] and ids[3], then ids[0].
  EXPECT_EQ(order, (std::vector<std::string>{ids[1], ids[2], ids[3], ids[0]}));
  // The url went in as "example.com//": a missing scheme becomes http, and both trailing slashes
  // are dropped.
  EXPECT_EQ(list[0]["url"], "http://example.com");
  EXPECT_NE(ids[2], ids[3]);
  // The public form's keys, in order.
  const std::string one = call("GET", "/api/v1/connections/" + ids[0]).body;
  size_t at = 0;
  for (const char* key : {"id", "name", "url", "auth_type", "has_api_key", "share_base_url", "created_at",
                          "updated_at"}) {
    // Each search starts from the beginning of the text, so a key that stood too early would give
    // a position below the last one and fail. The quotes and colon in the pattern keep "url": from
    // matching inside "share_base_url":.
    size_t next = one.find(fmt::format("\"{}\":", key));
    ASSERT_NE(next, std::string::npos) << key << " in " << one;
    EXPECT_GE(next, at) << key << " in " << one;
    at = next;
  }
}

TEST_F(ConnectionRoutes, CreateStoresWhatWasSentAndTellsOnlyWhetherAKeyIsThere) {
  struct Case {
    Json key;
    bool has_key;
  };
  // On create, an empty key still counts as a key: "" gives has_api_key true, and leaving the
  // member out gives false. PATCH treats "" differently and clears the key.
  for (const Case& c : {Case{"k", true}, Case{"", true}, Case{nullptr, false}}) {
    Json body = {{"name", "n"}, {"url", " http://h:1/ "}, {"auth_type", "none"}};
    // Null in the table means that the member is left out of the body, not that a JSON null is
    // sent.
    if (!c.key.is_null()) body["api_key"] = c.key;
    Json made = create(body);
    EXPECT_EQ(made["has_api_key"], c.has_key) << body;
    // Sending a key does not switch auth_type on create; the two are stored independently, so
    // "none" together with a key is a valid state.
    EXPECT_EQ(made["auth_type"], "none");
    EXPECT_EQ(made["url"], "http://h:1");
    EXPECT_FALSE(made.contains("api_key"));
    EXPECT_EQ(made["created_at"], made["updated_at"]);
  }
  // A url of white space only stays empty.
  EXPECT_EQ(create({{"name", "w"}, {"url", "   "}, {"auth_type", "none"}})["url"], "");
}

TEST_F(ConnectionRoutes, RefusedBodiesWriteNothing) {
  const std::string before = config_text();
  // The bodies are, in order, one without auth_type, one with an unknown auth_type and one that
  // repeats a member. They are raw text because a Json object could not hold the same key twice.
  for (std::string body : {std::string(R"({"name":"n","url":"u"})"),
                           std::string(R"({"name":"n","url":"u","auth_type":"basic"})"),
                           std::string(R"({"name":"n","url":"u","auth_type":"api_key","api_key":"k1","api_key":"k2"})")}) {
    Reply r = call("POST", "/api/v1/connections", body);
    EXPECT_EQ(r.status, 422u) << body << " -> " << r.body;
    // The refusal must not quote the values it refused, since the repeated member is the API key
    // itself.
    EXPECT_EQ(r.body.find("k1"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("k2"), std::string::npos) << r.body;
  }
  EXPECT_EQ(json_of(call("GET", "/api/v1/connections")), Json::array());
  // The whole file text is compared, so even a rewrite that changed only formatting would be
  // noticed.
  EXPECT_EQ(config_text(), before);
}

TEST_F(ConnectionRoutes, DeleteIsRefusedWhileRelationshipsUseTheConnection) {
  // The entries get fixed ids here, which the create route would not allow a test to choose.
  add_connection("c1", upstream_.base_url());
  add_relationship("r1", "c1", dir_.path() / "one");
  add_relationship("r2", "c1", dir_.path() / "two");
  Reply refused = call("DELETE", "/api/v1/connections/c1");
  EXPECT_EQ(refused.status, 400u);
  // The complete object is compared, including the count of 2 that comes from r1 and r2.
  EXPECT_EQ(json_of(refused),
            Json({{"category", "bad_request"},
                  {"error", "bad request: connection cannot be deleted while sync relationships are still configured "
                            "against it (2 configured); delete those syncs first"}}));
  EXPECT_EQ(call("GET", "/api/v1/connections/c1").status, 200u);

  add_connection("c2", upstream_.base_url());
  add_connection("c2", upstream_.base_url());  // a hand-edited file may repeat an id
  const auto written = config_mtime();
  // The pause lets a second write get a strictly later modification time even where file times are
  // coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Ids are matched with case, so "C2" finds neither of the two entries called "c2".
  Reply unknown = call("DELETE", "/api/v1/connections/C2");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(json_of(unknown)["error"], "not found: connection not found: C2");
  EXPECT_GT(config_mtime(), written);  // written again even so
  // One delete has to remove both entries with this id. Had it stopped at the first, the GET below
  // would still answer 200 and the file would still contain "c2".
  Reply gone = call("DELETE", "/api/v1/connections/c2");
  EXPECT_EQ(gone.status, 204u);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(call("GET", "/api/v1/connections/c2").status, 404u);
  EXPECT_EQ(config_text().find("c2"), std::string::npos);
}

// A failed test of a connection is an ordinary answer with success false, not an HTTP error; only
// an unknown id gives an error status.
TEST_F(ConnectionRoutes, TestReportsEachOutcomeAsAResult) {
  add_connection("up", upstream_.base_url(), upstream_.api_key());
  Json ok = json_of(call("POST", "/api/v1/connections/up/test"));
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["message"], "connected (HTTP 200)");
  EXPECT_TRUE(ok["latency_ms"].is_number_unsigned()) << ok;

  // The fault applies to one request on the health path, so it is used up by the next test call,
  // and the 401 shows that the test route asks that path.
  upstream_.add_fault({{"path", "/system/health"}, {"status", 401}, {"times", 1}});
  Json refused = json_of(call("POST", "/api/v1/connections/up/test"));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"], "server returned HTTP 401");
  EXPECT_TRUE(refused["latency_ms"].is_number_unsigned());

  // A listener that accepts connections and never answers.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The constructor already listens, so the system
  // completes incoming connections from the backlog although accept is never called; the route
  // connects and then waits for an answer.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  add_connection("silent", fmt::format("127.0.0.1:{}", silent.local_endpoint().port()));
  Connection c(api_->port());
  // The client has to wait longer than the route's own limit of 10 seconds, or it would give up
  // before the timeout result arrives.
  c.set_timeout(std::chrono::seconds(20));
  c.send(raw_request("POST", "/api/v1/connections/silent/test", api_->host()));
  auto timed_out = c.read();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 200u);
  // With no answer there is nothing to measure, so latency_ms is null here, while the 401 above
  // still had a number.
  EXPECT_EQ(json_of(*timed_out), Json({{"success", false}, {"message", "connection timed out (10s)"},
                                       {"latency_ms", nullptr}}));

  EXPECT_EQ(call("POST", "/api/v1/connections/nope/test").status, 404u);
  // The test records nothing in the health map.
  EXPECT_EQ(json_of(call("GET", "/api/v1/health/connections")), Json::array());
}

// When api_key is in the body it decides auth_type: null or "" removes the key and gives "none",
// even beside auth_type "api_key", and a non-empty key gives "api_key", even beside "none".
// Without it, auth_type "none" drops the stored key. Null for name means no change, but "" is
// stored; for share_base_url both clear the field.
TEST_F(ConnectionRoutes, PatchAppliesEachKeyByItsRule) {
  struct Case {
    const char* body;
    const char* auth_type;
    bool has_key;
    // Json rather than a string, because a cleared share is expected as null.
    Json share;
    const char* name;
  };
  // Each case starts from: name "n", key "k" (api_key), share "s".
  const Case cases[] = {
      {R"({})", "api_key", true, "s", "n"},
      {R"({"auth_type":"none"})", "none", false, "s", "n"},
      {R"({"api_key":null})", "none", false, "s", "n"},
      {R"({"api_key":""})", "none", false, "s", "n"},
      {R"({"auth_type":"none","api_key":"k2"})", "api_key", true, "s", "n"},
      {R"({"auth_type":"api_key","api_key":null})", "none", false, "s", "n"},
      {R"({"share_base_url":""})", "api_key", true, nullptr, "n"},
      {R"({"share_base_url":null})", "api_key", true, nullptr, "n"},
      {R"({"share_base_url":"t"})", "api_key", true, "t", "n"},
      {R"({"name":null})", "api_key", true, "s", "n"},
      {R"({"name":""})", "api_key", true, "s", ""},
  };
  // Every case gets its own new connection, so no case sees what an earlier one changed.
  for (const Case& c : cases) {
    Json made = create({{"name", "n"}, {"url", "h"}, {"auth_type", "api_key"}, {"api_key", "k"},
                        {"share_base_url", "s"}});
    const std::string id = made["id"];
    // The pause keeps the update from falling on the creation's time stamp. The check below wants
    // a new updated_at even for the empty body {}.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Json got = patch(id, c.body);
    EXPECT_EQ(got["auth_type"], c.auth_type) << c.body;
    EXPECT_EQ(got["has_api_key"], c.has_key) << c.body;
    EXPECT_EQ(got["share_base_url"], c.share) << c.body;
    EXPECT_EQ(got["name"], c.name) << c.body;
    EXPECT_EQ(got["created_at"], made["created_at"]) << c.body;
    EXPECT_NE(got["updated_at"], made["updated_at"]) << c.body;
    EXPECT_FALSE(got.contains("api_key"));
    // Reading the connection back must give the same object, so the PATCH answer shows the stored
    // state and not just an echo.
    EXPECT_EQ(json_of(call("GET", "/api/v1/connections/" + id)), got) << c.body;
  }
  // No key stored and auth_type api_key: stored as asked.
  Json bare = create({{"name", "x"}, {"url", "h"}, {"auth_type", "none"}});
  // Asking for "api_key" without a stored key is accepted and not turned back to "none", unlike a
  // body that clears the key.
  Json keyless = patch(bare["id"], R"({"auth_type":"api_key"})");
  EXPECT_EQ(keyless["auth_type"], "api_key");
  EXPECT_EQ(keyless["has_api_key"], false);
  EXPECT_EQ(patch(bare["id"], R"({"url":" host:9/// "})")["url"], "http://host:9");
}

TEST_F(ConnectionRoutes, PatchRefusalsAndUnknownIds) {
  Json made = create({{"name", "n"}, {"url", "h"}, {"auth_type", "api_key"}, {"api_key", "k"}});
  const std::string id = made["id"];
  const std::string before = config_text();
  // An unknown auth_type, a name of the wrong JSON type and a repeated member are each refused
  // before anything is applied.
  for (const char* body : {R"({"auth_type":"basic"})", R"({"name":1})", R"({"api_key":"a","api_key":"b"})"}) {
    Reply r = call("PATCH", "/api/v1/connections/" + id, body);
    EXPECT_EQ(r.status, 422u) << body << " -> " << r.body;
  }
  EXPECT_EQ(config_text(), before);
  // Comparing with the whole object from create also covers updated_at, which a refused PATCH must
  // not move.
  EXPECT_EQ(json_of(call("GET", "/api/v1/connections/" + id)), made);

  // Differs from the real id in case alone, which relies on the id holding at least one lower-case
  // letter.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto written = config_mtime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Json missing = patch(upper, R"({"name":"z"})", 404);
  EXPECT_EQ(missing["error"], "not found: connection not found: " + upper);
  // As with DELETE, an unknown id still causes the file to be written again, unlike the 422
  // refusals above.
  EXPECT_GT(config_mtime(), written);
}

TEST_F(ConnectionRoutes, NoAnswerOrLogLineCarriesTheKey) {
  // Must exist before the first request, so that the lines logged by the create are captured too.
  log::TEST_Capture capture;
  const std::string key = "sEcReT-kEy-1234";
  Json made = create({{"name", "n"}, {"url", upstream_.base_url()}, {"auth_type", "api_key"}, {"api_key", key}});
  const std::string id = made["id"];
  // A braced list is evaluated from left to right, so these calls run in this order: the rename
  // comes before the key change, and the calls after that use the new key. The new key is the old
  // one with "2" added, so searching for the old text finds either.
  std::vector<Reply> replies = {
      call("GET", "/api/v1/connections"),
      call("GET", "/api/v1/connections/" + id),
      call("PATCH", "/api/v1/connections/" + id, R"({"name":"m"})"),
      call("PATCH", "/api/v1/connections/" + id, R"({"api_key":")" + key + R"(2"})"),
      call("POST", "/api/v1/connections/" + id + "/test"),
      call("GET", "/api/v1/connections/" + id + "/browse"),
      call("GET", "/api/v1/connections/" + id + "/portal-url"),
      call("GET", "/api/v1/connections/" + id + "/proxy/system/info"),
  };
  for (const Reply& r : replies) EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  EXPECT_EQ(made.dump().find(key), std::string::npos);
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.message.find(key), std::string::npos) << rec.message;
  // Shows that the capture did receive lines from these requests; with no records the loop above
  // would pass without checking anything.
  EXPECT_FALSE(capture.matching("updated connection 'm'").empty());
  // ... while config.yaml does hold it, for the next start.
  EXPECT_NE(config_text().find(key + "2"), std::string::npos);
}

// A PATCH of the url, auth type or key empties the connection's token slot
// and restarts its running relationships, which then sync with the new
// server at once.
TEST_F(ConnectionRoutes, PatchOfTheServerRestartsItsRunnersAndDropsTheToken) {
  fenndb::testing::TestServer second;
  // Only the second server has new.txt, so its appearance in the local folder later proves which
  // server was asked.
  ASSERT_EQ(second.authed("PUT", "/files/docs/new.txt", "from second").status / 100, 2);
  add_connection("c1", upstream_.base_url(), upstream_.api_key());
  const auto local = dir_.path() / "docs";
  std::filesystem::create_directories(local);
  add_relationship("r1", "c1", local, records::SyncDirection::kPullOnly);
  ASSERT_TRUE(state_.sync_runner->start_sync("r1").ok());
  // Wait for the first pass against the first server, and for the pull the
  // opened event stream asks for, so that no pass uses the token below.
  for (int i = 0; i < 500 && upstream_.counter("sync_diffs") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The poll above gives up after about 5 seconds; this turns a run that never got there into a
  // clear failure.
  ASSERT_GE(upstream_.counter("sync_diffs"), 2u);

  // The slot is fetched once and kept. The PATCH has to empty this very object, because replacing
  // it in the cache would leave the old token visible here and to anyone else holding it.
  auto slot = state_.jwt_cache->slot("c1");
  {
    // The runner may use the slot at the same time, so the token is touched only under its mutex.
    // The block ends before the PATCH, which must reach the same slot.
    std::lock_guard g(slot->mu);
    slot->token = "token-of-the-first-server";
  }
  patch("c1", fmt::format(R"({{"name":"renamed"}})"));
  {
    std::lock_guard g(slot->mu);
    EXPECT_EQ(slot->token, "token-of-the-first-server");  // a rename keeps it
  }
  // Doubled braces are fmt's escape for literal ones; only the inner {} takes the second server's
  // url.
  patch("c1", fmt::format(R"({{"url":"{}"}})", second.base_url()));
  {
    std::lock_guard g(slot->mu);
    // Checks only that the old token is gone, not that the slot is empty, since the restarted
    // runner may already have put a new one there.
    EXPECT_NE(slot->token, "token-of-the-first-server");
  }
  EXPECT_TRUE(state_.sync_runner->is_running("r1"));
  // The restarted loop's first pass goes to the second server without
  // waiting for the interval.
  for (int i = 0; i < 1000 && !std::filesystem::exists(local / "new.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(local / "new.txt"));
}

TEST_F(ConnectionRoutes, HealthIsEmptyUntilThePingerRan) {
  // A configured connection gets no placeholder entry; the list stays empty until a ping result
  // exists.
  add_connection("c1", upstream_.base_url());
  EXPECT_EQ(json_of(call("GET", "/api/v1/health/connections")), Json::array());
}

}  // namespace
}  // namespace fenndb::api::test
