// A local API on loopback that answers every request from a table and
// records what it was sent: for the answers a real instance does not give
// (bodies that are not JSON, odd statuses) and for counting requests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/router.h"
#include "api/api_fixture.h"

namespace fenndb::cli::test {

struct Sent {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
};

struct Canned {
  unsigned status = 200;
  std::string body;
};

class FakeInstance {
 public:
  // `answers` keyed by "METHOD /path"; anything else: 404 {"error":"no route"}.
  explicit FakeInstance(std::map<std::string, Canned> answers) : answers_(std::move(answers)) {
    api::Router router;
    for (auto verb : {api::http::verb::get, api::http::verb::post, api::http::verb::delete_})
      router.add(verb, "/{*rest}", [this](api::Request& r) -> boost::asio::awaitable<api::Response> {
        co_return answer(r);
      });
    server_.emplace(std::move(router));
  }

  std::string host() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<Sent> sent() const {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  api::Response answer(api::Request& r) {
    Sent s{std::string(r.message.method_string()), std::string(r.message.target()), r.message.body(),
           std::string(r.header("Content-Type").value_or(""))};
    std::lock_guard g(mu_);
    sent_.push_back(s);
    auto it = answers_.find(s.method + " " + r.path);
    Canned c = it == answers_.end() ? Canned{404, R"({"error":"no route"})"} : it->second;
    api::Response resp;
    resp.status = static_cast<api::http::status>(c.status);
    resp.content_type = "application/json";
    resp.body = c.body;
    return resp;
  }

  std::map<std::string, Canned> answers_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::optional<api::test::TestServer> server_;
};

}  // namespace fenndb::cli::test
