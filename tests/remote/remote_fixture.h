// Shared helpers of the remote tests: connection records and clients over a
// ScriptServer, and a port that refuses connections.
#pragma once

#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "records/config_records.h"
#include "remote/remote_client.h"
#include "script_server.h"
#include "test_util/free_port.h"

namespace fenndb::remote::testing {

inline records::RemoteConnection connection(std::string url, std::optional<std::string> key = "key-1",
                                            std::string id = "c1") {
  records::RemoteConnection c;
  c.id = std::move(id);
  c.name = c.id;
  c.url = std::move(url);
  c.auth_type = key ? records::AuthType::kApiKey : records::AuthType::kNone;
  c.api_key = std::move(key);
  return c;
}

inline std::shared_ptr<HttpClient> app_http() {
  return std::make_shared<HttpClient>(HttpClientOptions{.timeout = std::chrono::seconds(30)});
}

// Answers /auth/token with "tok-<n>" (n counts the exchanges) and hands
// every other request to `rest`.
struct TokenServer {
  std::atomic<int> exchanges{0};
  ScriptServer server;
  explicit TokenServer(ScriptServer::Handler rest) {
    server.set_handler([this, rest](const SeenRequest& r) {
      if (r.target == "/auth/token") return Reply::json(200, R"({"token":"tok-)" + std::to_string(++exchanges) + R"("})");
      return rest(r);
    });
  }
};

// Shortens every request's limit for the tests that wait for a time-out.
struct ShortLimit {
  explicit ShortLimit(std::chrono::milliseconds ms) { TEST_set_request_limit(ms); }
  ~ShortLimit() { TEST_set_request_limit(std::nullopt); }
};

}  // namespace fenndb::remote::testing
