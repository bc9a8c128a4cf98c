/*
 * Drives health sweeps with canned test results and checks what they leave in the health map and
 * which events they put on the bus. A sweep lists the connections, tests them, stores the results
 * and publishes status changes, so the tests drain the events of one sweep before they judge the
 * next. The timed pinger runs the same kind of sweep against a shared map. Connection tests and
 * the HTTPS probe run against loopback servers, while connection lookup and the token cache are
 * checked in memory.
 */
#include "remote/health.h"

#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace fenndb::remote {
namespace {

using records::ConnectionTestResult;
using records::HealthStatus;
using testing::Reply;
using testing::ScriptServer;
using testing::SeenRequest;

// Holds the inputs and outputs of a sweep. `bus` must stay declared before `sub`, because members
// are initialised in declaration order and the subscription is made from the bus.
struct Fleet {
  records::ClientConfig config;
  std::map<std::string, client::ClientResult<ConnectionTestResult>> outcomes;
  std::shared_ptr<client::EventBus> bus = client::EventBus::create();
  std::unique_ptr<client::EventSubscription> sub = bus->subscribe();
  HealthMap map;

  void add(std::string id, std::string name) {
    config.connections.push_back(testing::connection("h", std::nullopt, std::move(id)));
    config.connections.back().name = std::move(name);
  }
  // Hands over the current `config` and looks results up at call time, so edits between two sweeps
  // take effect. `outcomes.at` throws for an id without an entry, so each added connection needs
  // an outcome first.
  void sweep() {
    health_sweep([this] { return client::ClientResult<records::ClientConfig>(config); },
                 [this](const std::string& id) { return outcomes.at(id); }, *bus, map);
  }
  // Empties the queue as it reads, so a later call returns just the events published since this
  // one.
  std::vector<client::AppEvent> events() {
    std::vector<client::AppEvent> out;
    while (auto e = sub->try_next()) out.push_back(*e);
    return out;
  }
};

ConnectionTestResult up(uint64_t ms) { return {true, "connected (HTTP 200)", ms}; }
// An empty `ms` stands for a failure without a measured latency, such as a timeout.
ConnectionTestResult down(std::string m, std::optional<uint64_t> ms) { return {false, std::move(m), ms}; }

TEST(HealthSweep, OneEventPerStatusChangeInNameOrder) {
  Fleet f;
  // Added in the order b, a, so that events arriving as a, b show sorting by name and not the
  // order of the config.
  f.add("id-b", "b");
  f.add("id-a", "a");
  f.outcomes.emplace("id-a", up(3));
  f.outcomes.emplace("id-b", down("server returned HTTP 503", 4));
  f.sweep();
  auto first = f.events();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].event, "connection_health");
  EXPECT_TRUE(first[0].data.starts_with(R"({"connection_id":"id-a","status":"up","latency_ms":3,"checked_at":)"))
      << first[0].data;
  // The result for "id-a" did carry the text "connected (HTTP 200)", but an event for an up
  // connection leaves it out.
  EXPECT_EQ(first[0].data.find("message"), std::string::npos);
  EXPECT_TRUE(first[1].data.starts_with(
      R"({"connection_id":"id-b","status":"down","latency_ms":4,"message":"server returned HTTP 503")"));

  // Same statuses with new latencies and texts: refreshed, no events.
  f.outcomes.insert_or_assign("id-a", up(9));
  f.outcomes.insert_or_assign("id-b", down("connection timed out (10s)", std::nullopt));
  f.sweep();
  EXPECT_TRUE(f.events().empty());
  // The map takes the new values even when no event is sent: 3 ms became 9, and the 4 ms of "id-b"
  // was cleared, not kept from the earlier sweep.
  EXPECT_EQ(f.map.get("id-a")->latency_ms, 9u);
  EXPECT_FALSE(f.map.get("id-b")->latency_ms);

  f.outcomes.insert_or_assign("id-a", down("connection failed: x", std::nullopt));
  f.sweep();
  auto change = f.events();
  ASSERT_EQ(change.size(), 1u);
  EXPECT_NE(change[0].data.find(R"("status":"down")"), std::string::npos);
  // A missing latency drops the key from the JSON; it is not written as null.
  EXPECT_EQ(change[0].data.find("latency_ms"), std::string::npos);
}

TEST(HealthSweep, DeletedConnectionsLeaveWithoutAnEvent) {
  Fleet f;
  f.add("x", "x");
  f.add("y", "y");
  f.outcomes.emplace("x", up(1));
  f.outcomes.emplace("y", up(1));
  f.sweep();
  // Discards the two first-time events, so the check after the next sweep sees that sweep alone.
  f.events();
  f.config.connections.pop_back();
  f.sweep();
  EXPECT_TRUE(f.events().empty());
  EXPECT_FALSE(f.map.get("y"));
  EXPECT_EQ(f.map.snapshot().size(), 1u);

  // An empty list is still a successful listing, so it clears the map. A failed listing must not
  // be treated the same way.
  f.config.connections.clear();
  f.sweep();
  EXPECT_TRUE(f.map.snapshot().empty());
  EXPECT_TRUE(f.events().empty());
}

TEST(HealthSweep, ConnectionGoneDuringTheSweepIsDown) {
  Fleet f;
  f.add("z", "z");
  // The tester returns an error here, not a failed result. The sweep records it as a result whose
  // message is the error's display text, hence the "not found: " prefix, and announces it like any
  // first status.
  f.outcomes.emplace("z", client::ClientError::not_found("connection not found: z"));
  f.sweep();
  auto e = f.events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(f.map.get("z")->message, "not found: connection not found: z");
}

TEST(HealthSweep, FailedListingLeavesTheMapAlone) {
  Fleet f;
  f.add("a", "a");
  f.outcomes.emplace("a", up(1));
  f.sweep();
  f.events();
  // If a failed listing counted as an empty one, "a" would be removed and its next good sweep
  // would announce it as new.
  health_sweep([] { return client::ClientResult<records::ClientConfig>(client::ClientError::server("locked")); },
               [](const std::string&) -> client::ClientResult<ConnectionTestResult> { return up(1); }, *f.bus, f.map);
  EXPECT_TRUE(f.map.get("a"));
  EXPECT_TRUE(f.events().empty());
}

TEST(HealthPinger, TwoSweepsAtStartThenOnTheGrid) {
  Fleet f;
  f.add("a", "a");
  // Atomic because the pinger raises it while this thread sleeps in the loop below.
  std::atomic<int> tests{0};
  auto config = [&] { return client::ClientResult<records::ClientConfig>(f.config); };
  auto map = std::make_shared<HealthMap>();
  {
    // The inner scope destroys the pinger before the events are read and before `tests`, `config`
    // and `f`, which its callbacks use by reference, go away.
    HealthPinger pinger(config, f.bus, map,
                        [&](const std::string&) -> client::ClientResult<ConnectionTestResult> {
                          ++tests;
                          return up(1);
                        },
                        std::chrono::milliseconds(200));
    // Waits in steps of 5 ms, at most about 500 ms, and stops as soon as the second test is seen,
    // well before a third sweep would be due at the 200 ms period.
    for (int i = 0; i < 100 && tests < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tests, 2);  // back to back, long before the first period ends
  }
  EXPECT_EQ(f.events().size(), 1u);  // only the first sweep changed a status
  EXPECT_EQ(map->get("a")->status, HealthStatus::kUp);
}

TEST(ConnectionTest, OutcomesOverLoopback) {
  ScriptServer server([](const SeenRequest& r) {
    // Must come first: a request without a key would otherwise reach the redirect at the end and
    // be sent back to this same target.
    if (r.target == "/system/health2") return Reply{200, {}, {}};
    // The key of "ok" is exchanged after its health answer.
    if (r.target.ends_with("/auth/token")) return Reply{200, {}, R"({"token":"t"})"};
    // 204 and not 200, to show that another success status counts as connected and appears in the
    // message.
    if (r.header("authorization") == "Bearer k") return Reply{204, {}, {}};
    // An empty key is still sent: "Bearer " (the parser trims the blank).
    if (r.header("authorization") == "Bearer") return Reply{401, {}, "no"};
    if (r.has("authorization")) return Reply{503, {}, std::string(1 << 20, 'x')};
    return Reply::redirect(302, "/system/health2");
  });
  ScriptServer stall([](const SeenRequest&) { return Reply::stall(); });
  records::ClientConfig config;
  auto add = [&](std::string id, std::string url, std::optional<std::string> key) {
    config.connections.push_back(testing::connection(std::move(url), std::move(key), std::move(id)));
  };
  add("ok", server.url() + "//", "k");
  add("empty-key", server.url(), "");
  add("keyless", server.url(), std::nullopt);
  add("other-key", server.url(), "z");
  add("blank", "  / ", "k");
  // Nothing listens on the free port, so the connect itself fails.
  add("refused", "127.0.0.1:" + std::to_string(test::free_port()), std::nullopt);
  add("stall", stall.url(), std::nullopt);
  // Applies to the entry added last, so this line has to follow the "stall" entry directly.
  config.connections.back().auth_type = records::AuthType::kNone;
  auto source = [&] { return client::ClientResult<records::ClientConfig>(config); };
  // Shortens the wait on the stalled server to 300 ms. The timeout message is fixed text and still
  // says 10s.
  ConnectionTestOptions fast{std::chrono::milliseconds(300)};

  auto ok = test_connection(source, "ok", fast);
  EXPECT_EQ(ok->message, "connected (HTTP 204)");
  EXPECT_TRUE(ok->success && ok->latency_ms);
  auto empty = test_connection(source, "empty-key", fast);
  EXPECT_EQ(empty->message, "server returned HTTP 401");
  // A latency is present whenever the server answered, even with a refusal; the blank URL and the
  // stall have none.
  EXPECT_TRUE(empty->latency_ms);
  auto big = test_connection(source, "other-key", fast);
  EXPECT_EQ(big->message, "server returned HTTP 503");  // the body is never read
  auto keyless = test_connection(source, "keyless", fast);
  EXPECT_EQ(keyless->message, "connected (HTTP 200)");
  auto blank = test_connection(source, "blank", fast);
  EXPECT_TRUE(blank->message.starts_with("connection failed: builder error")) << blank->message;
  EXPECT_FALSE(blank->latency_ms);
  auto refused = test_connection(source, "refused", fast);
  EXPECT_NE(refused->message.find("connection refused"), std::string::npos) << refused->message;
  auto stalled = test_connection(source, "stall", fast);
  EXPECT_EQ(stalled->message, "connection timed out (10s)");
  EXPECT_FALSE(stalled->latency_ms);
  // Ids are matched by exact case. An unknown id is an error of the call itself, while an
  // unreachable server is a normal result with `success` false.
  EXPECT_EQ(test_connection(source, "OK").error(), client::ClientError::not_found("connection not found: OK"));

  // The keyless test followed the redirect.
  EXPECT_EQ(server.count("/system/health2"), 1u);
  for (const auto& r : server.requests())
    if (r.header("authorization") == "Bearer z" || r.target == "/system/health2") EXPECT_NE(r.header("authorization"), "Bearer k");
}

TEST(ConnectionLookup, NormalisedFirstMatchSortedByBytes) {
  // Id "1" occurs twice, and the names mix cases, so both the choice of match and the sort order
  // show.
  records::ClientConfig config;
  for (auto [id, name] : {std::pair{"1", "b"}, {"2", "A"}, {"3", "a"}, {"1", "dup"}})
    config.connections.push_back(testing::connection("h///", std::nullopt, id)), config.connections.back().name = name;
  auto source = [&] { return client::ClientResult<records::ClientConfig>(config); };
  auto one = get_connection(source, "1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "b");
  EXPECT_EQ((*one)->url, "http://h");
  // An unknown id gives a successful result holding an empty optional, unlike test_connection,
  // which returns not_found.
  EXPECT_FALSE(*get_connection(source, "9"));
  auto list = list_connections(source);
  ASSERT_EQ(list->size(), 4u);
  // Byte order puts "A" (0x41) before "a" (0x61). Both entries with id "1" stay in the list.
  EXPECT_EQ((*list)[0].name, "A");
  EXPECT_EQ((*list)[1].name, "a");
  EXPECT_EQ((*list)[2].name, "b");
  EXPECT_EQ((*list)[3].name, "dup");
}

TEST(JwtCache, OneSlotPerIdExactly) {
  JwtCache cache;
  std::vector<TokenSlotHandle> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so `got` needs no lock; it is
  // read after the joins.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = cache.slot("new"); });
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_NE(cache.slot("New"), got[0]);
  got[0]->token = "t";
  cache.slot("other")->token = "o";
  cache.forget("new");
  // Forgetting drops the token for this id, and the one under "other" stays.
  EXPECT_FALSE(cache.slot("new")->token);
  EXPECT_EQ(cache.slot("other")->token, "o");
  // The three ids are "new", "New" and "other". Forgetting an id that was never used must not
  // create an entry for it.
  EXPECT_EQ(cache.size(), 3u);
  cache.forget("never-seen");
  EXPECT_EQ(cache.size(), 3u);
}

TEST(JwtCache, ForgottenWhenTheServerOrKeyChanges) {
  auto before = testing::connection("http://a", "k");
  // Each change is applied to a copy of `before`. A new name or share URL leaves the token valid;
  // a different server, key or auth type means it may no longer fit the connection.
  struct Case { std::function<void(records::RemoteConnection&)> change; bool forget; } cases[] = {
      {[](auto& c) { c.name = "renamed"; }, false},
      {[](auto& c) { c.share_base_url = "http://s"; }, false},
      {[](auto& c) { c.url = "http://b"; }, true},
      {[](auto& c) { c.api_key = "k2"; }, true},
      {[](auto& c) { c.api_key.reset(); }, true},
      {[](auto& c) { c.auth_type = records::AuthType::kNone; }, true},
  };
  for (const auto& c : cases) {
    auto after = before;
    c.change(after);
    EXPECT_EQ(token_must_be_forgotten(before, after), c.forget);
  }
}

}  // namespace
}  // namespace fenndb::remote

namespace fenndb::remote {
namespace {

TEST(HttpsProbe, OnlyPermanentRedirectsToTheSameHostUpgrade) {
  struct Case { int status; std::string location; bool upgrades; } cases[] = {
      {301, "https://127.0.0.1:{port}/system/health", true},
      {308, "https://127.0.0.1:{port}/x", true},
      {302, "https://127.0.0.1:{port}/system/health", false},
      {307, "https://127.0.0.1:{port}/system/health", false},
      {301, "https://localhost:{port}/system/health", false},
      {301, "https://127.0.0.1:1/system/health", false},
      {301, "http://127.0.0.1:{port}/other", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    testing::ScriptServer server;
    std::string loc = c.location;
    // The port is known only once the server runs, so the six characters of "{port}" are replaced
    // here. Cases without the marker keep their location.
    if (auto at = loc.find("{port}"); at != std::string::npos) loc.replace(at, 6, std::to_string(server.port()));
    server.set_handler([&](const testing::SeenRequest& r) {
      // The connection has the key "k", but the probe must go out without it.
      EXPECT_FALSE(r.has("authorization"));
      return c.status == 200 ? testing::Reply{200, {}, {}} : testing::Reply::redirect(c.status, loc);
    });
    auto conn = testing::connection(server.url() + "/", "k");
    auto got = probe_https_upgrade(conn);
    if (c.upgrades) {
      // The result is a base URL: the path of the redirect, "/x" or "/system/health", is cut off
      // with no slash left behind.
      EXPECT_EQ(got, "https://127.0.0.1:" + std::to_string(server.port())) << c.status << " " << loc;
    } else {
      EXPECT_FALSE(got) << c.status << " " << loc;
    }
    // The probe judges the redirect from the first answer. Following the plain http case to
    // "/other" would show up as a second request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace fenndb::remote
