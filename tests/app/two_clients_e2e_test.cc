// Two real client processes on one server root: what one of them writes is
// never lost to what the other writes at about the same time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_call.h"
#include "client_process.h"
#include "test_util/free_port.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    out[e.path().lexically_relative(root).generic_string()] = testing::slurp(e.path());
  }
  return out;
}

std::string encoded_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// One client with its own home, database and folder, syncing `folder` with
// /docs both ways.
class SyncingClient {
 public:
  SyncingClient(const fs::path& home, const fs::path& folder, const fenndb::testing::TestServer& server,
                uint16_t server_port)
      : folder_(folder) {
    fs::create_directories(home);
    fs::create_directories(folder);
    process_ = std::make_unique<testing::ClientProcess>(
        home, "client",
        std::vector<std::string>{"start", "--headless", "--port", "0", "--config", (home / "config.yaml").string(),
                                 "--database", (home / "state.fenndb").string()});
    auto port = process_->listening_port(60s);
    if (!port) return;
    port_ = *port;
    auto conn = api("POST", "/connections",
                    {{"name", "test server"},
                     {"url", "http://127.0.0.1:" + std::to_string(server_port)},
                     {"auth_type", "api_key"},
                     {"api_key", server.api_key()}});
    if (conn.status / 100 != 2) return;
    auto made = api("POST", "/sync",
                    {{"name", "docs"},
                     {"remote_connection_id", json::parse(conn.body)["id"]},
                     {"remote_path", "/docs"},
                     {"local_path", folder.string()},
                     {"direction", "bidirectional"},
                     {"delete_propagation", {{"local_to_remote", true}, {"remote_to_local", true}}}});
    if (made.status == 201) rel_id_ = json::parse(made.body)["id"];
  }
  ~SyncingClient() {
    if (port_ != 0 && !process_->exited()) {
      api("POST", "/shutdown");
      if (!process_->wait(30s)) process_->signal(SIGKILL);
    }
  }

  bool ready() const { return !rel_id_.empty(); }
  const fs::path& folder() const { return folder_; }
  std::string log() const { return process_->err() + process_->out(); }

  testing::ApiAnswer api(std::string_view method, const std::string& route, const json& body = nullptr) const {
    return testing::api_call(port_, boost::beast::http::string_to_verb(method), "/api/v1" + route,
                             body.is_null() ? std::string() : body.dump(), 120s);
  }

  // One pass; true when it found nothing to do.
  bool idle_pass() const {
    auto r = api("POST", "/sync/" + rel_id_ + "/trigger");
    const json j = json::parse(r.body, nullptr, false);
    if (r.status != 200 || j.is_discarded() || j.value("already_running", false)) return false;
    for (const char* part : {"pull", "push"}) {
      if (!j.contains(part) || j[part].is_null()) continue;
      for (const char* k : {"files_pulled", "files_pushed", "files_deleted", "files_failed"})
        if (j[part].value(k, 0) != 0) return false;
    }
    return true;
  }

 private:
  fs::path folder_;
  std::unique_ptr<testing::ClientProcess> process_;
  uint16_t port_ = 0;
  std::string rel_id_;
};

class TwoClientsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_port_ = test::free_port();
    server_.emplace(fenndb::testing::TestServerOptions{
        .data_dir = dir_.path() / "server", .extra_args = {"--port", std::to_string(server_port_)}});
  }

  std::map<std::string, std::string> server_tree() const {
    std::map<std::string, std::string> out;
    const json diff = server_->authed("POST", "/sync/diff", R"({"since_root_hash":null})").json();
    for (const auto& e : diff["changes"]["files_added"]) {
      const std::string path = e["path"];
      if (!path.starts_with("/docs/")) continue;
      auto got = server_->authed("GET", "/files" + encoded_path(path));
      if (got.status == 200) out[path.substr(6)] = got.body;
    }
    return out;
  }

  // Until `done` holds, a bounded wait on the two folders and the server.
  template <class Done>
  bool eventually(Done done, std::chrono::seconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // Both clients pass over and over until a round finds nothing to do.
  bool quiet(const SyncingClient& a, const SyncingClient& b) const {
    return eventually([&] { return a.idle_pass() && b.idle_pass() && a.idle_pass(); }, 120s);
  }

  test::TempDir dir_;
  uint16_t server_port_ = 0;
  std::optional<fenndb::testing::TestServer> server_;
};

std::set<std::string> contents(const std::map<std::string, std::string>& tree) {
  std::set<std::string> out;
  for (const auto& [path, text] : tree) out.insert(text);
  return out;
}

TEST_F(TwoClientsE2E, OneFileEditedInBothFoldersWithinAMomentKeepsBothVersionsEverywhere) {
  SyncingClient one(dir_.path() / "home1", dir_.path() / "folder1", *server_, server_port_);
  SyncingClient two(dir_.path() / "home2", dir_.path() / "folder2", *server_, server_port_);
  ASSERT_TRUE(one.ready()) << one.log();
  ASSERT_TRUE(two.ready()) << two.log();

  write_file(one.folder() / "a.txt", "the synced version\n");
  ASSERT_TRUE(eventually([&] { return files_under(two.folder()).contains("a.txt"); }))
      << one.log() << two.log();
  ASSERT_TRUE(quiet(one, two));

  // Neither hears of the other's commits from here on, so the second
  // client has not pulled the first edit when its own is made.
  const uint64_t streams = server_->counter("event_streams");
  server_->add_fault({{"path", "/system/events"}, {"stream", "mute"}, {"times", 2}});
  server_->close_event_streams();
  ASSERT_TRUE(eventually([&] { return server_->counter("event_streams") >= streams + 2; }));
  ASSERT_TRUE(quiet(one, two));

  // Through the watchers: the second edit as soon as the server holds the
  // first, a few hundred milliseconds apart at most.
  const std::string first = "edited in the first folder\n", second = "edited in the second folder\n";
  write_file(one.folder() / "a.txt", first);
  ASSERT_TRUE(eventually([&] { return contents(server_tree()).contains(first); })) << one.log();
  write_file(two.folder() / "a.txt", second);
  ASSERT_TRUE(eventually([&] {
    const auto server = contents(server_tree());
    return server.contains(first) && server.contains(second);
  })) << one.log() << two.log();
  ASSERT_TRUE(quiet(one, two)) << one.log() << two.log();

  const auto server = server_tree();
  const auto in_one = files_under(one.folder());
  const auto in_two = files_under(two.folder());
  EXPECT_EQ(in_one, server);
  EXPECT_EQ(in_two, server);
  EXPECT_EQ(server.size(), 2u);
  for (const auto& version : {first, second}) EXPECT_TRUE(contents(server).contains(version)) << version;
  // One of the two holds the name, the other is a conflict copy beside it.
  ASSERT_TRUE(server.contains("a.txt"));
  for (const auto& [path, text] : server)
    if (path != "a.txt") EXPECT_NE(path.find("(conflict "), std::string::npos) << path;
}

// A commit carries no condition: a server write that lands after the push's
// last look at the server and before its commit is replaced by it. Held at
// the commit, the write lands inside that window every time.
TEST_F(TwoClientsE2E, ServerWriteLandingWhileThePushCommitsIsNotLost) {
  SyncingClient one(dir_.path() / "home1", dir_.path() / "folder1", *server_, server_port_);
  ASSERT_TRUE(one.ready()) << one.log();
  write_file(one.folder() / "a.txt", "the synced version\n");
  ASSERT_TRUE(eventually([&] { return server_tree().contains("a.txt"); })) << one.log();
  ASSERT_TRUE(quiet(one, one)) << one.log();

  const std::string local = "edited in the folder\n", remote = "written on the server meanwhile\n";
  server_->add_fault({{"method", "POST"}, {"path", "/blobs/commit"}, {"hold", true}, {"times", 1}});
  write_file(one.folder() / "a.txt", local);
  server_->wait_held();
  ASSERT_EQ(server_->authed("PUT", "/files/docs/a.txt", remote).status, 201);
  server_->release_holds();
  ASSERT_TRUE(quiet(one, one)) << one.log();

  const auto server = server_tree();
  EXPECT_EQ(files_under(one.folder()), server);
  EXPECT_EQ(contents(server), (std::set<std::string>{local, remote})) << one.log();
  ASSERT_TRUE(server.contains("a.txt"));
  for (const auto& [path, text] : server)
    if (path != "a.txt") EXPECT_NE(path.find("(conflict "), std::string::npos) << path;
}

}  // namespace
}  // namespace fenndb::app
