// The local API in front of a real server process, for the routes that pass
// requests on to a relationship's server: a test server, the application
// state in a temporary folder with connection "c1" (API key) and relationship
// "r1" on it (remote path "/docs"), and the real router on a free port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "client/config_store.h"
#include "client/state_db.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::api::test {

class RemoteRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_api_server(dir_.path() / "config.yaml", dir_.path() / "state.fenndb");
    ASSERT_TRUE(started) << started.error().display();
    state_ = std::move(*started);
    local_ = dir_.path() / "local";
    std::filesystem::create_directories(local_);
    add_connection("c1", upstream_.base_url(), upstream_.api_key());
    add_relationship("r1", "c1", "/docs");
    api_ = std::make_unique<TestServer>(build_api_router(state_));
    upstream_.clear_requests();
    upstream_.reset_counters();
  }

  void TearDown() override {
    api_.reset();
    if (state_.state_db) (void)client::shutdown_state_db(*state_.state_db);
  }

  // An API-key connection when `key` is not empty, else one without auth.
  void add_connection(std::string id, std::string url, std::string key,
                      std::optional<std::string> share_base_url = std::nullopt) {
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::RemoteConnection conn;
      conn.id = id;
      conn.name = id;
      conn.url = url;
      if (!key.empty()) {
        conn.auth_type = records::AuthType::kApiKey;
        conn.api_key = key;
      }
      conn.share_base_url = share_base_url;
      c.connections.push_back(conn);
      return {};
    }));
  }

  void add_relationship(std::string id, std::string connection_id, std::string remote_path) {
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::SyncRelationship r;
      r.id = id;
      r.name = id;
      r.remote_connection_id = connection_id;
      r.remote_path = remote_path;
      r.local_path = local_.string();
      c.relationships.push_back(r);
      return {};
    }));
  }

  void remove_connection(std::string_view id) {
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      std::erase_if(c.connections, [&](const records::RemoteConnection& x) { return x.id == id; });
      return {};
    }));
  }

  Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return api_->call(method, target, body, headers);
  }

  // What the server received, token exchanges left out.
  std::vector<nlohmann::json> sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : upstream_.requests())
      if (r["target"] != "/auth/token") out.push_back(r);
    return out;
  }
  // Every request the server received, in order, as "METHOD target".
  std::vector<std::string> sent_lines() const {
    std::vector<std::string> out;
    for (const auto& r : upstream_.requests())
      out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }
  static std::optional<std::string> header_of(const nlohmann::json& logged, std::string_view name) {
    for (const auto& h : logged["headers"])
      if (boost::beast::iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
    return std::nullopt;
  }

  fenndb::testing::TestServer upstream_;
  fenndb::test::TempDir dir_;
  std::filesystem::path local_;
  AppState state_;
  std::unique_ptr<TestServer> api_;
};

}  // namespace fenndb::api::test
