// The real executable against a server that answers without end or a byte
// a second, and against local processes that hold its API: passes fail with
// a clear error, the memory and the thread count stay bounded, listeners end
// when their relationship stops, and the status route answers at once
// throughout.
//
// The memory bound holds for the client as users run it: a Release build,
// which FENNDB_CLIENT_BIN names (the test command runs these tests so once
// more). A sanitizer-built client starts near 200 MB and keeps freed blocks in
// a quarantine; it runs with the quarantine off, and its growth from start-up
// is held to the same bound, which still catches an answer read whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api_call.h"
#include "client_process.h"
#include "platform/open_files.h"
#include "remote/remote_client.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using testing::ClientProcess;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

constexpr uint64_t kPeakRssLimitMb = 150;
// Far above the client's own threads (about 30), far below a thread per
// request or per connection.
constexpr uint64_t kThreadLimit = 100;

using Answer = testing::ApiAnswer;

// One request to the local API; status 0 when no answer came within `limit`.
Answer call(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
            std::chrono::seconds limit = 60s) {
  return testing::api_call(port, method, target, body, limit);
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

bool built_with_asan(const std::string& binary) {
  std::ifstream in(binary, std::ios::binary);
  const std::string marker = "__asan_init";
  std::string window(1 << 20, '\0');
  std::string carry;
  while (in.read(window.data(), static_cast<std::streamsize>(window.size())) || in.gcount() > 0) {
    const std::string block = carry + window.substr(0, static_cast<size_t>(in.gcount()));
    if (block.find(marker) != std::string::npos) return true;
    carry = block.substr(block.size() - std::min(block.size(), marker.size()));
  }
  return false;
}

// A raw connection to the local API that the test holds open.
class Raw {
 public:
  // Connects without waiting; false when the system refused at once.
  bool open(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS;
  }
  // Sends all of `bytes` once the connection is up; false on a failure or
  // after `limit`.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }
  // Whether the client closed the connection (or reset it) within `limit`,
  // having sent nothing or anything.
  bool closed_by_peer(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  Raw() = default;
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Raw(const Raw&) = delete;
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

class HostileServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of sockets at once.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  void SetUp() override {
    fs::create_directories(home_.path() / "client");
    fs::create_directories(home_.path() / "folders");
    std::vector<std::string> env;
    static const bool asan = built_with_asan(testing::client_binary());
    asan_ = asan;
    if (asan_) {
      std::string opts = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
      if (const char* given = ::getenv("ASAN_OPTIONS")) opts = std::string(given) + ":" + opts;
      env.push_back("ASAN_OPTIONS=" + opts);
    }
    instance_.emplace(home_.path(), "instance",
                      std::vector<std::string>{"start", "--headless", "--port", "0", "--config",
                                               (home_.path() / "client" / "config.yaml").string(), "--database",
                                               (home_.path() / "client" / "state.fenndb").string()},
                      env);
    auto port = instance_->listening_port(60s);
    ASSERT_TRUE(port) << instance_->out() << instance_->err();
    port_ = *port;
    Answer conn = call(port_, http::verb::post, "/api/v1/connections",
                       Json{{"name", "hostile"}, {"url", upstream_.base_url()}, {"auth_type", "api_key"},
                            {"api_key", upstream_.api_key()}}
                           .dump());
    ASSERT_EQ(conn.status, 201) << conn.body;
    connection_ = Json::parse(conn.body)["id"];
    start_peak_mb_ = proc_status(instance_->pid(), "VmHWM") / 1024;
    // Status is polled from here on; each answer's time is kept.
    poller_ = std::thread([this] {
      while (!stop_polling_) {
        if (polling_) {
          const auto start = std::chrono::steady_clock::now();
          const Answer a = call(port_, http::verb::get, "/api/v1/status", "", 10s);
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          if (polling_ && a.status != 200) ++status_failures_;
          if (polling_) slowest_status_ms_ = std::max<int64_t>(slowest_status_ms_, took.count());
          ++status_answers_;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }

  void TearDown() override {
    stop_polling_ = true;
    if (poller_.joinable()) poller_.join();
    EXPECT_EQ(status_failures_, 0);
    // The 1 s holds for the client as users run it (the Release run of these
    // tests); a sanitizer-built one is several times slower on a busy machine.
    EXPECT_LT(slowest_status_ms_, asan_ ? 3000 : 1000);
    if (!instance_ || port_ == 0) return;
    EXPECT_FALSE(instance_->exited()) << instance_->err();
    EXPECT_LT(threads(), kThreadLimit);
    const uint64_t peak = proc_status(instance_->pid(), "VmHWM") / 1024;
    if (asan_) {
      EXPECT_LT(peak - start_peak_mb_, kPeakRssLimitMb) << "grown from " << start_peak_mb_ << " MB";
    } else {
      EXPECT_LT(peak, kPeakRssLimitMb);
    }
    std::cout << "client peak RSS " << peak << " MB"
              << (asan_ ? " (AddressSanitizer, no quarantine; " + std::to_string(start_peak_mb_) + " MB at start)" : "")
              << ", " << threads() << " threads\n";
  }

 public:
  fs::path folder(const std::string& name) const { return home_.path() / "folders" / name; }

  std::string add_relationship(const std::string& name) {
    Answer rel = call(port_, http::verb::post, "/api/v1/sync",
                      Json{{"name", name},
                           {"remote_connection_id", connection_},
                           {"remote_path", "/docs"},
                           {"local_path", folder(name).string()},
                           {"direction", "pull_only"}}
                          .dump());
    EXPECT_EQ(rel.status, 201) << rel.body;
    return rel.status == 201 ? Json::parse(rel.body)["id"].get<std::string>() : std::string();
  }
  // The activity of `id` as text.
  std::string activity(const std::string& id) { return call(port_, http::verb::get, "/api/v1/sync/" + id + "/activity").body; }
  // How many of the activity records of `id` say `text`.
  size_t records_saying(const std::string& id, const std::string& text) {
    const Json records = Json::parse(activity(id), nullptr, false);
    if (!records.is_array()) return 0;
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const Json& r) {
      return r.value("summary", "").find(text) != std::string::npos;
    }));
  }
  uint64_t stream_requests() {
    uint64_t n = 0;
    for (const auto& r : upstream_.requests()) n += r["target"].get<std::string>().starts_with("/system/events");
    return n;
  }
  std::string client_log() const { return instance_->out() + instance_->err(); }
  uint64_t threads() const { return proc_status(instance_->pid(), "Threads"); }
  void put_remote(const std::string& path, const std::string& bytes) {
    ASSERT_EQ(upstream_.authed("PUT", "/files" + path, bytes, {{"Content-Type", "application/octet-stream"}}).status / 100,
              2);
  }
  // Waits until the poller has asked again, so that "throughout" covers now.
  void one_more_status() {
    const int seen = status_answers_;
    EXPECT_TRUE(eventually([&] { return status_answers_ > seen; }, 5s));
  }

 protected:
  fenndb::test::TempDir home_;
  fenndb::testing::TestServer upstream_;
  std::optional<ClientProcess> instance_;
  bool asan_ = false;
  uint64_t start_peak_mb_ = 0;
  uint16_t port_ = 0;
  std::string connection_;
  std::thread poller_;
  std::atomic<bool> stop_polling_{false};
  std::atomic<bool> polling_{true};
  std::atomic<int> status_answers_{0};
  std::atomic<int> status_failures_{0};
  std::atomic<int64_t> slowest_status_ms_{0};
};

struct HostileCase {
  const char* name;
  Json faults;
  // What the client must show in the end: an activity error or a log line.
  std::function<bool(HostileServer&, const std::string& id)> ended;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileAnswers : public HostileServer, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileAnswers, PassFailsClearlyWithBoundedMemory) {
  put_remote("/docs/a.txt", std::string(16, 'a'));
  upstream_.add_fault(GetParam().faults);
  const std::string id = add_relationship("rel");
  EXPECT_TRUE(eventually([&] { return GetParam().ended(*this, id); }, 60s))
      << activity(id) << "\n" << client_log();
  one_more_status();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswers,
    ::testing::Values(
        HostileCase{"EndlessDiff",
                    {{"path", "/sync/diff"}, {"endless", true}, {"body", R"({"root_hash":"x","changes":[)"}},
                    // Two passes: memory that one failed pass leaves behind
                    // must not add up over the next ones.
                    [](HostileServer& t, const std::string& id) {
                      return t.records_saying(id, fmt::format("response body exceeds {} bytes", remote::kDiffBodyCap)) >= 2;
                    }},
        HostileCase{"EndlessChunks",
                    {{"path", "/sync/chunks"}, {"endless", true}, {"body", R"({"chunks":[)"}},
                    // 16 bytes asked: the answer may hold their Base64 and some slack.
                    [](HostileServer& t, const std::string& id) {
                      return t.activity(id).find(fmt::format("response body exceeds {} bytes",
                                                             remote::chunk_answer_cap(1, 16))) != std::string::npos;
                    }},
        // The stream's error answer is cut, logged and tried again after
        // the first back-off (1 s).
        HostileCase{"EndlessErrorOnTheEventStream",
                    {{"path", "/system/events"}, {"status", 500}, {"endless", true}},
                    [](HostileServer& t, const std::string&) {
                      return t.stream_requests() >= 2 &&
                             t.client_log().find("SSE returned HTTP 500 Internal Server Error") != std::string::npos;
                    }},
        // One byte a second: the diff's 30 s limit ends the pass.
        HostileCase{"DrippingDiff",
                    {{"path", "/sync/diff"}, {"drip_ms", 1000}},
                    [](HostileServer& t, const std::string& id) {
                      const std::string a = t.activity(id);
                      return a.find("sync/diff request failed") != std::string::npos &&
                             a.find("timed out") != std::string::npos;
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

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

TEST_F(HostileServer, SlowServerHoldsNoLocalRoute) {
  upstream_.add_fault({{"path", "/sync/diff"}, {"drip_ms", 1000}});
  upstream_.add_fault({{"path", "/system/info"}, {"drip_ms", 1000}});
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add_relationship("drip" + std::to_string(i)));
  std::vector<Raw> held;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& id : ids) {
    held.emplace_back();
    ASSERT_TRUE(held.back().open(port_));
    ASSERT_TRUE(held.back().send("POST /api/v1/sync/" + id + "/trigger HTTP/1.1\r\n" + host +
                                 "Content-Length: 0\r\n\r\n"));
  }
  for (int i = 0; i < 6; ++i) {
    held.emplace_back();
    ASSERT_TRUE(held.back().open(port_));
    ASSERT_TRUE(held.back().send("GET /api/v1/connections/" + connection_ + "/proxy/system/info HTTP/1.1\r\n" + host +
                                 "\r\n"));
  }
  // Every one of them is waiting on the server now.
  ASSERT_TRUE(eventually([&] { return upstream_.counter("sync_diffs") >= 4; }, 20s));
  for (const std::string target : {"/api/v1/sync/runner/status", "/api/v1/sync", "/api/v1/settings"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(port_, http::verb::get, target, "", 5s).status, 200) << target;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << target;
  }
  one_more_status();
  EXPECT_LT(threads(), kThreadLimit);
}

TEST_F(HostileServer, LocalProcessesHoldingTheApiLeaveStatusFree) {
  const std::string id = add_relationship("local");
  fs::create_directories(folder("local"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  // A FIFO in the synced folder: refused at once, however many ask.
  ASSERT_EQ(::mkfifo((folder("local") / "pipe").c_str(), 0600), 0);
  for (int i = 0; i < 6; ++i) {
    const Answer a = call(port_, http::verb::get, "/api/v1/files/" + id + "/pipe?source=local", "", 5s);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(a.body.find("not a regular file"), std::string::npos) << a.body;
  }
  one_more_status();

  // Bodies that never end, on a hundred connections.
  {
    std::vector<Raw> bodies(100);
    for (auto& r : bodies) {
      ASSERT_TRUE(r.open(port_));
      ASSERT_TRUE(r.send("POST /api/v1/connections HTTP/1.1\r\n" + host +
                         "Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{\"name\":\"" +
                         std::string(16 * 1024, 'n')));
    }
    one_more_status();
    EXPECT_LT(threads(), kThreadLimit);
  }

  // Downloads from a server that sends a byte a second: far more than the
  // waiting pool has threads, but fewer than the connection cap, so that
  // the status route still gets in.
  put_remote("/docs/big.bin", std::string(4096, 'b'));
  upstream_.add_fault({{"method", "GET"}, {"path", "/files/docs/big.bin"}, {"drip_ms", 1000}});
  const std::string get = "GET /api/v1/files/" + id + "/big.bin?source=remote HTTP/1.1\r\n" + host + "\r\n";
  std::vector<Raw> downloads(200);
  for (auto& r : downloads) {
    ASSERT_TRUE(r.open(port_));
    ASSERT_TRUE(r.send(get));
  }
  ASSERT_TRUE(eventually([&] { return upstream_.counter("files_read") >= 16; }, 20s)) << upstream_.counter("files_read");
  one_more_status();
  EXPECT_LT(threads(), kThreadLimit);

  // Then 2,800 past the connection cap: those are closed unread at once,
  // and the threads stay bounded. While the cap is full the status route
  // waits for room like any other process, so the poller rests.
  polling_ = false;
  const size_t cap = api::ServerOptions{}.max_connections;
  const size_t room = cap - downloads.size();
  raise_open_file_limit(room + 3400);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GT(files.rlim_cur, room + 1000) << "too few file descriptors for this test";
  // Where the system allows this process that many sockets. They ask for
  // the status: the room left under the cap is far larger than the
  // downloads above, and filling it with more downloads would measure the
  // upstream's drip rather than the cap.
  std::vector<Raw> more(std::min<size_t>(room + 2800, files.rlim_cur - 600));
  const std::string status = "GET /api/v1/status HTTP/1.1\r\n" + host + "\r\n";
  size_t opened = 0;
  for (auto& r : more) opened += r.open(port_) && r.send(status, 2s);
  EXPECT_GT(opened, more.size() * 3 / 4);
  std::vector<bool> closed(more.size());
  size_t refused = 0;
  EXPECT_TRUE(eventually([&] {
    for (size_t i = 0; i < more.size(); ++i)
      if (!closed[i] && more[i].closed_by_peer(0ms)) closed[i] = true, ++refused;
    return refused + room + 100 >= more.size();
  }, 10s)) << refused;
  EXPECT_LT(threads(), kThreadLimit);

  // Downloads whose clients left free their connections while the server
  // still drips: the status route gets in again at once.
  more.clear();
  downloads.clear();
  EXPECT_TRUE(eventually([&] { return call(port_, http::verb::get, "/api/v1/status", "", 1s).status == 200; }, 2s));
  polling_ = true;
  one_more_status();
}

}  // namespace
}  // namespace fenndb::app
