// The local API in front of a real server process: health changes of a
// connection reach an open /events stream, and malformed requests on other
// connections are refused while serving goes on; a sync pass of the runner
// reaches the stream as its activity record.
#include <fstream>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "remote/connections.h"
#include "remote/health.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::api::test {
namespace {

// The upstream server and the API server are different classes that share the name TestServer,
// hence the full qualification here.
TEST(EndToEnd, HealthChangesReachTheEventStreamAndServingGoesOn) {
  fenndb::testing::TestServer upstream;
  fenndb::test::TempDir dir;
  auto started = start_api_server(dir.path() / "config.yaml", dir.path() / "state.fenndb");
  ASSERT_TRUE(started) << started.error().display();
  AppState state = std::move(*started);
  // The connection goes straight into the config, before the pinger is started, so that its first
  // round already finds c1.
  ASSERT_TRUE(client::update_config(*state.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
    records::RemoteConnection conn;
    conn.id = "c1";
    conn.name = "test server";
    conn.url = upstream.base_url();
    c.connections.push_back(conn);
    return {};
  }));

  {
    // The inner block makes the pinger, the stream and the API server go away, in that order,
    // before the state database is shut down.
    TestServer api(build_api_router(state));
    Connection stream(api.port());
    stream.send(raw_request("GET", "/api/v1/events", api.host()));
    ASSERT_TRUE(stream.read_head());
    while (state.events->subscriber_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Started only once the stream is subscribed, because the bus does not replay earlier events
    // and the first "up" would be lost. The interval of 100 ms keeps the wait for the later change
    // short.
    remote::HealthPinger pinger(remote::config_source(state.config), state.events, state.health, {},
                                std::chrono::milliseconds(100));
    const std::string up = stream.read_stream_until("\"status\":\"up\"");
    EXPECT_NE(up.find("event: connection_health\ndata: {\"connection_id\":\"c1\",\"status\":\"up\""),
              std::string::npos)
        << up;

    // Malformed requests on other connections are refused; the stream and
    // the server stay up.
    for (std::string bad : {std::string("\x01\x02 garbage\r\n\r\n"),
                            raw_request("POST", "/api/v1/open-folder", api.host(), "{\"path\":", {"Content-Type: application/json"}),
                            raw_request("POST", "/api/v1/shutdown", "evil.example", "")}) {
      // Each bad request gets a connection of its own, so the open event stream is not involved.
      Connection c(api.port());
      c.send(bad);
      auto r = c.read();
      ASSERT_TRUE(r);
      // The three are refused for different reasons (bytes that are not HTTP, JSON cut short, a
      // foreign Host), so only the error range is checked.
      EXPECT_GE(r->status, 400u);
    }

    // From here the health path answers 503, which the pinger must report as "down" although the
    // server can still be reached.
    upstream.add_fault({{"path", "/system/health"}, {"status", 503}});
    stream.clear_stream();
    const std::string down = stream.read_stream_until("\"status\":\"down\"");
    EXPECT_NE(down.find("event: connection_health\ndata: {\"connection_id\":\"c1\",\"status\":\"down\""),
              std::string::npos)
        << down;
    // An ordinary request is still answered while the stream stays open.
    EXPECT_EQ(api.call("GET", "/api/v1/status").status, 200u);
  }
  (void)client::shutdown_state_db(*state.state_db);
}

TEST(EndToEnd, ASyncPassReachesTheEventStream) {
  fenndb::testing::TestServer upstream;
  // The file is put on the server before the sync starts, so the first pass has something to pull.
  ASSERT_EQ(upstream.authed("PUT", "/files/docs/a.txt", "hello").status / 100, 2u);
  fenndb::test::TempDir dir;
  auto started = start_api_server(dir.path() / "config.yaml", dir.path() / "state.fenndb");
  ASSERT_TRUE(started) << started.error().display();
  AppState state = std::move(*started);
  const auto local = dir.path() / "docs";
  std::filesystem::create_directories(local);
  // Connection and relationship are added in one update; the relationship refers to the connection
  // by its id "c1".
  ASSERT_TRUE(client::update_config(*state.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
    records::RemoteConnection conn;
    conn.id = "c1";
    conn.name = "test server";
    conn.url = upstream.base_url();
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = upstream.api_key();
    c.connections.push_back(conn);
    records::SyncRelationship r;
    r.id = "r1";
    r.name = "Docs";
    r.remote_connection_id = "c1";
    // The remote folder maps onto the local one, so /docs/a.txt is expected as a.txt directly
    // inside it.
    r.remote_path = "/docs/";
    r.local_path = local.string();
    r.direction = records::SyncDirection::kPullOnly;
    r.enabled = true;
    c.relationships.push_back(r);
    return {};
  }));

  {
    TestServer api(build_api_router(state));
    Connection stream(api.port());
    stream.send(raw_request("GET", "/api/v1/events", api.host()));
    ASSERT_TRUE(stream.read_head());
    while (state.events->subscriber_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The sync starts after the stream has subscribed, or the activity record of the first pass
    // could be sent with nobody listening.
    ASSERT_TRUE(state.sync_runner->start_sync("r1").ok());
    const std::string got = stream.read_stream_until("event: sync_activity");
    EXPECT_NE(got.find("\"relationship_id\":\"r1\""), std::string::npos) << got;
    // The runner belongs to the state, not to this block, so it does not stop when the block ends
    // and has to be stopped by hand before the database is shut down.
    state.sync_runner->stop_all_syncs();
  }
  std::ifstream pulled(local / "a.txt");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. A missing file gives an empty string, which the comparison then reports.
  std::string text((std::istreambuf_iterator<char>(pulled)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello");
  (void)client::shutdown_state_db(*state.state_db);
}

}  // namespace
}  // namespace fenndb::api::test
