// A whole local API over a fresh data folder (start_api_server, the real
// route table, ApiServer on a free port) beside a real test server, with
// short forms of the calls the connection and conflict tests make.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "client/config_store.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::api::test {

// GoogleTest builds a new object for each test, so no test sees another's configuration or state.
// The leading :: matters: a plain testing:: in here would find fenndb::testing.
class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // On failure the assertion leaves SetUp with state_ and api_ still empty. TearDown runs even
    // then, which is why it tests the pointers it follows.
    auto started = start_api_server(dir_.path() / "config.yaml", dir_.path() / "state.fenndb");
    ASSERT_TRUE(started) << started.error().display();
    state_ = std::move(*started);
    api_ = std::make_unique<TestServer>(build_api_router(state_));
  }
  void TearDown() override {
    // Order matters: syncs stop, then the API server goes, and the state database is shut down
    // last, when neither can still be using it.
    if (state_.sync_runner) state_.sync_runner->stop_all_syncs();
    api_.reset();
    if (state_.state_db) (void)client::shutdown_state_db(*state_.state_db);
  }

  Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::string> headers;
    // A call without a body carries no Content-Type.
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return api_->call(method, target, body, headers);
  }
  nlohmann::json json_of(const Reply& r) {
    // With exceptions off, bad JSON gives a discarded value. The test is marked failed but goes
    // on, and a lookup by key in that value would throw.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  // Puts a connection straight into the configuration.
  void add_connection(const std::string& id, const std::string& url, std::optional<std::string> key = std::nullopt,
                      std::string name = "server") {
    // A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::RemoteConnection conn;
      conn.id = id;
      conn.name = std::move(name);
      conn.url = url;
      // The auth type follows from the key, so this helper can't store a key beside kNone.
      conn.auth_type = key ? records::AuthType::kApiKey : records::AuthType::kNone;
      conn.api_key = key;
      c.connections.push_back(conn);
      return {};
    }));
  }
  void add_relationship(const std::string& id, const std::string& connection_id, const std::filesystem::path& local,
                        records::SyncDirection direction = records::SyncDirection::kBidirectional) {
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::SyncRelationship r;
      r.id = id;
      r.name = "rel " + id;
      r.remote_connection_id = connection_id;
      r.remote_path = "/docs/";
      r.local_path = local.string();
      r.direction = direction;
      r.enabled = true;
      c.relationships.push_back(r);
      return {};
    }));
  }

  // Reads the file anew on each call, so it shows what is on disk, not what state_ holds.
  std::string config_text() const {
    std::ifstream in(dir_.path() / "config.yaml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::file_time_type config_mtime() const {
    // Throws if the file does not exist.
    return std::filesystem::last_write_time(dir_.path() / "config.yaml");
  }

  // Declared first and so destroyed last: the folder outlives the state and the server that use
  // it.
  fenndb::test::TempDir dir_;
  AppState state_;
  std::unique_ptr<TestServer> api_;
};

}  // namespace fenndb::api::test
