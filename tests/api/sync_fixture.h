// The fixture of the sync route tests: a real server process upstream, the
// application state over a temporary folder with one connection "c1" to it,
// and the local API on a free port. The client's own files sit in the
// folder's "client" folder, which no relationship may overlap.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "client/config_store.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::api::test {

using nlohmann::json;

class SyncApiTest : public ::testing::Test {
 protected:
  SyncApiTest() = default;
  // The server started with other switches.
  explicit SyncApiTest(fenndb::testing::TestServerOptions upstream) : upstream_(std::move(upstream)) {}

  void SetUp() override {
    auto started = start_api_server(dir_.path() / "client" / "config.yaml", dir_.path() / "client" / "state.fenndb");
    ASSERT_TRUE(started) << started.error().display();
    state_ = std::move(*started);
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::RemoteConnection conn;
      conn.id = "c1";
      conn.name = "test server";
      conn.url = upstream_.base_url();
      conn.auth_type = records::AuthType::kApiKey;
      conn.api_key = upstream_.api_key();
      c.connections.push_back(conn);
      return {};
    }));
    state_.stream_keepalive = stream_keepalive_;
    api_ = std::make_unique<TestServer>(build_api_router(state_), api_options_);
  }

  void TearDown() override {
    api_.reset();
    state_.sync_runner->stop_all_syncs();
    (void)client::shutdown_state_db(*state_.state_db);
  }

  Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return api_->call(method, target, body, headers);
  }

  // A relationship made through the route; its folder is `local` below the
  // temporary folder.
  json create(std::string_view name, std::string_view remote, std::string_view local, std::string_view direction,
              json extra = json::object()) {
    json body = {{"name", name},
                 {"remote_connection_id", "c1"},
                 {"remote_path", remote},
                 {"local_path", (dir_.path() / local).string()},
                 {"direction", direction}};
    body.update(extra);
    Reply r = call("POST", "/api/v1/sync", body.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.status == 201 ? json::parse(r.body) : json::object();
  }

  json runner_row(const std::string& id) {
    Reply r = call("GET", "/api/v1/sync/runner/status");
    for (const auto& row : json::parse(r.body)) {
      if (row["relationship_id"] == id) return row;
    }
    return json();
  }

  // Polls `done` every 20 ms until it holds or `limit` passed.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  static void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  bool upstream_has(std::string_view path) { return upstream_.authed("GET", std::string("/files") + std::string(path)).status == 200; }

  std::filesystem::path local(std::string_view name) const { return dir_.path() / name; }

  fenndb::testing::TestServer upstream_;
  fenndb::test::TempDir dir_;
  AppState state_;
  // What SetUp starts the local API with; a fixture may shorten them in its
  // constructor.
  ServerOptions api_options_;
  std::chrono::milliseconds stream_keepalive_ = kSseKeepAlive;
  std::unique_ptr<TestServer> api_;
};

}  // namespace fenndb::api::test
