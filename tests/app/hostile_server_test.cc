// The real executable against a server that answers without end or a byte
// a second: the passes fail with a clear error, the memory stays bounded,
// the listeners end when their relationship stops, and the local status
// route answers at once throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using testing::ClientProcess;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
};

// One request to the local API; status 0 when no answer came within `limit`.
Answer call(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
            std::chrono::seconds limit = 60s) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(limit);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req, ec);
  if (ec) return {};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

// A /proc/<pid>/status field in its first unit (kB for sizes).
uint64_t proc_status(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
  return 0;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_.emplace(home_.path(), "instance",
                      std::vector<std::string>{"start", "--headless", "--port", "0", "--config",
                                               (home_.path() / "config.yaml").string(), "--database",
                                               (home_.path() / "state.fenndb").string()},
                      std::vector<std::string>{"FENNDB_DIFF_BODY_CAP=8388608"});
    auto port = instance_->listening_port(60s);
    ASSERT_TRUE(port) << instance_->out() << instance_->err();
    port_ = *port;
    Answer conn = call(port_, http::verb::post, "/api/v1/connections",
                       Json{{"name", "hostile"}, {"url", upstream_.base_url()}, {"auth_type", "api_key"},
                            {"api_key", upstream_.api_key()}}
                           .dump());
    ASSERT_EQ(conn.status, 201) << conn.body;
    connection_ = Json::parse(conn.body)["id"];
    // Status is polled from here on; each answer's time is kept.
    poller_ = std::thread([this] {
      while (!stop_polling_) {
        const auto start = std::chrono::steady_clock::now();
        const Answer a = call(port_, http::verb::get, "/api/v1/status", "", 10s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (a.status != 200) ++status_failures_;
        slowest_status_ms_ = std::max<int64_t>(slowest_status_ms_, took.count());
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void TearDown() override {
    stop_polling_ = true;
    if (poller_.joinable()) poller_.join();
    EXPECT_EQ(status_failures_, 0);
    EXPECT_LT(slowest_status_ms_, 1000);
    if (instance_) EXPECT_LT(proc_status(instance_->pid(), "VmHWM") / 1024, 150u);
  }

  std::string add_relationship(const std::string& name) {
    Answer rel = call(port_, http::verb::post, "/api/v1/sync",
                      Json{{"name", name},
                           {"remote_connection_id", connection_},
                           {"remote_path", "/docs"},
                           {"local_path", (home_.path() / name).string()},
                           {"direction", "pull_only"}}
                          .dump());
    EXPECT_EQ(rel.status, 201) << rel.body;
    return rel.status == 201 ? Json::parse(rel.body)["id"].get<std::string>() : std::string();
  }
  // Whether an activity record of `id` holds `text` among its errors.
  bool activity_error_holds(const std::string& id, const std::string& text) {
    Answer a = call(port_, http::verb::get, "/api/v1/sync/" + id + "/activity");
    return a.status == 200 && a.body.find(text) != std::string::npos;
  }
  uint64_t stream_requests() {
    uint64_t n = 0;
    for (const auto& r : upstream_.requests()) n += r["target"].get<std::string>().starts_with("/system/events");
    return n;
  }

  fenndb::test::TempDir home_;
  fenndb::testing::TestServer upstream_;
  std::optional<ClientProcess> instance_;
  uint16_t port_ = 0;
  std::string connection_;
  std::thread poller_;
  std::atomic<bool> stop_polling_{false};
  std::atomic<int> status_failures_{0};
  std::atomic<int64_t> slowest_status_ms_{0};
};

TEST_F(HostileServer, EndlessDiffFailsThePassAtItsCap) {
  upstream_.add_fault({{"path", "/sync/diff"}, {"endless", true}, {"body", R"({"changes":[)"}});
  const std::string id = add_relationship("diff");
  EXPECT_TRUE(eventually([&] { return activity_error_holds(id, "response body exceeds 8388608 bytes"); }, 30s));
}

TEST_F(HostileServer, EndlessChunksFailThePassAtItsCap) {
  ASSERT_EQ(upstream_.authed("PUT", "/files/docs/a.txt", std::string(16, 'a'),
                             {{"Content-Type", "application/octet-stream"}}).status / 100, 2);
  upstream_.add_fault({{"path", "/sync/chunks"}, {"endless", true}, {"body", R"({"chunks":[)"}});
  const std::string id = add_relationship("chunks");
  EXPECT_TRUE(eventually([&] { return activity_error_holds(id, "response body exceeds"); }, 30s));
}

TEST_F(HostileServer, EndlessErrorOnTheEventStreamIsCutAndRetried) {
  upstream_.add_fault({{"path", "/system/events"}, {"status", 500}, {"endless", true}});
  (void)add_relationship("events");
  // The first failure waits 1 s before the next try.
  EXPECT_TRUE(eventually([&] { return stream_requests() >= 2; }, 20s));
}

TEST_F(HostileServer, ListenersEndWithinTwoSecondsOfStopPauseAndDelete) {
  const std::string id = add_relationship("listen");
  auto live = [&] { return upstream_.counter("event_streams_live"); };
  ASSERT_TRUE(eventually([&] { return live() == 1; }, 20s));
  struct Step {
    http::verb method;
    std::string target;
    uint64_t after;
  } steps[] = {
      {http::verb::post, "/api/v1/sync/" + id + "/stop", 0},   {http::verb::post, "/api/v1/sync/" + id + "/start", 1},
      {http::verb::post, "/api/v1/sync/pause-all", 0},         {http::verb::post, "/api/v1/sync/resume-all", 1},
      {http::verb::delete_, "/api/v1/sync/" + id, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target);
    const Answer a = call(port_, s.method, s.target, "");
    ASSERT_LT(a.status / 100, 3) << a.body;
    EXPECT_TRUE(eventually([&] { return live() == s.after; }, s.after == 0 ? 2s : 20s)) << live();
  }
}

TEST_F(HostileServer, DrippingServerHoldsNoLocalRoute) {
  upstream_.add_fault({{"path", "/sync/diff"}, {"drip_ms", 1000}});
  upstream_.add_fault({{"path", "/system/info"}, {"drip_ms", 1000}});
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add_relationship("drip" + std::to_string(i)));
  std::vector<std::thread> callers;
  std::atomic<int> sent{0};
  for (const auto& id : ids)
    callers.emplace_back([&, id] {
      ++sent;
      (void)call(port_, http::verb::post, "/api/v1/sync/" + id + "/trigger", "", 3s);
    });
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      ++sent;
      (void)call(port_, http::verb::get, "/api/v1/connections/" + connection_ + "/proxy/system/info", "", 3s);
    });
  for (auto& t : callers) t.join();
  // Every one of them is still waiting on the server; the poller's times say
  // whether the status route waited behind them.
  EXPECT_EQ(sent, 10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(port_, http::verb::get, "/api/v1/sync/runner/status").status, 200);
  EXPECT_EQ(call(port_, http::verb::get, "/api/v1/sync").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LT(proc_status(instance_->pid(), "Threads"), 200u);
}

}  // namespace
}  // namespace fenndb::app
