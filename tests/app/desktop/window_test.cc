// The real executable in desktop mode under the program's Xvfb: the window,
// the page's command, start at login and the shutdown paths.
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/api_call.h"
#include "app/client_process.h"
#include "app/desktop/desktop_env.h"
#include "test_util/desktop_entry.h"
#include "test_util/temp_dir.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using testing::client_binary;
using testing::ClientProcess;
using testing::line_indexes;

struct Shot {
  int status = -1;
  std::string out;
};

// fenndb-x-shot with `args` (each single-quoted for the shell).
Shot x_shot(const std::vector<std::string>& args) {
  std::string cmd = FENNDB_X_SHOT_BIN;
  for (const auto& a : args) cmd += " '" + a + "'";
  Shot shot;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return shot;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) shot.out.append(buf, n);
  const int st = ::pclose(p);
  shot.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return shot;
}

std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `needle` stands on `n` lines of the client's log (read as
// ClientProcess::wait_for_output reads it).
bool wait_for_lines(ClientProcess& client, const std::string& needle, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (line_indexes(client.out(), needle).size() < n) {
    if (std::chrono::steady_clock::now() >= until || client.exited()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(stub_bin);
    // The desktop's opener, recording each URL it is given on a line.
    std::ofstream stub(stub_bin / "xdg-open");
    stub << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (home.path() / "opened").string() << "'\n";
    stub.close();
    std::filesystem::permissions(stub_bin / "xdg-open", std::filesystem::perms::owner_all);
  }

  std::unique_ptr<ClientProcess> start(const std::string& tag, std::vector<std::string> extra_args,
                                       std::string program = client_binary()) {
    std::vector<std::string> args{"start", "--port", "0", "--config", config.string(), "--database", db.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = testing::desktop_env();
    env.push_back("PATH=" + stub_bin.string() + ":/usr/bin:/bin");
    env.push_back("FENNDB_LOG=info,fenndb_client=debug");
    return std::make_unique<ClientProcess>(home.path(), tag, args, env, program);
  }

  std::filesystem::path entry() const {
    return home.path() / "xdg-config" / "autostart" / "fenndb-client.desktop";
  }

  test::TempDir home;
  std::filesystem::path stub_bin = home.path() / "bin";
  std::filesystem::path config = home.path() / "cfg" / "config.yaml";
  std::filesystem::path db = home.path() / "data" / "state.fenndb";
};

TEST_F(DesktopWindow, ShowsTheDashboardAndAnInterruptEndsItInOrder) {
  // One connection (never reached) so that the Sync page offers its form.
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "connections:\n- id: conn-1\n  name: home\n  url: http://127.0.0.1:9\n"
                           "  auth_type: api_key\n  api_key: k\n  share_base_url: null\n"
                           "  created_at: 2024-01-01T10:00:00Z\n  updated_at: 2024-01-01T10:00:00Z\n";
  auto client = start("a", {});
  ASSERT_TRUE(client->listening_port()) << client->out() << client->err();
  ASSERT_TRUE(client->wait_for_output("window loaded http://127.0.0.1:")) << client->out() << client->err();
  const Shot mapped = x_shot({"wait-mapped", "FennDB Client", "30"});
  ASSERT_EQ(mapped.status, 0) << client->err();
  EXPECT_EQ(mapped.out, "1200x850\n");
  // The start-up reconcile with the setting off removes nothing of others.
  ASSERT_TRUE(client->wait_for_output("autostart reconciled at startup: enabled=false")) << client->out();
  EXPECT_FALSE(std::filesystem::exists(entry()));

  // True then false at once: whatever is applied in between (once the flag
  // reads false, every later application is false too), no entry stays.
  auto port = client->listening_port();
  EXPECT_EQ(testing::api_call(*port, http::verb::patch, "/api/v1/settings", R"({"auto_start_system": true})").status, 200);
  EXPECT_EQ(testing::api_call(*port, http::verb::patch, "/api/v1/settings", R"({"auto_start_system": false})").status, 200);
  ASSERT_TRUE(wait_for_lines(*client, "autostart applied: enabled=false", 1)) << client->out();
  EXPECT_FALSE(std::filesystem::exists(entry()));

  // The sidebar's link to the maker's site (bottom left at 1200 x 850) goes
  // through the page's command to the desktop's opener. Clicked again
  // until the page has drawn it.
  const auto opened = home.path() / "opened";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(x_shot({"click", "FennDB Client", "110", "829"}).status, 0);
    for (int i = 0; i < 25 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(opened)) << client->out() << client->err();
  // The stub may still be writing; its line ends with the newline.
  while (!slurp_file(opened).ends_with("\n") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(slurp_file(opened).starts_with("https://fenndb.example/\n")) << slurp_file(opened);

  const std::string artifacts = FENNDB_WEB_ARTIFACTS;
  std::filesystem::create_directories(artifacts);
  EXPECT_EQ(x_shot({"shot", "FennDB Client", artifacts + "/desktop-dashboard.png"}).status, 0);
  ASSERT_EQ(x_shot({"click", "FennDB Client", "74", "173"}).status, 0);
  EXPECT_EQ(x_shot({"shot", "FennDB Client", artifacts + "/desktop-settings.png", artifacts + "/desktop-dashboard.png"})
                .status,
            0);

  // The click above went to the Sync page: its form's Browse of Local Path
  // asks for the chooser from inside the page. Add Sync is hidden once the
  // form is open and disabled until the connections are in, so both are
  // clicked again until the chooser is up.
  bool browsed = false;
  const auto browse_until = std::chrono::steady_clock::now() + 30s;
  while (!browsed && std::chrono::steady_clock::now() < browse_until) {
    ASSERT_EQ(x_shot({"click", "FennDB Client", "1104", "42"}).status, 0) << client->out() << client->err();
    ASSERT_EQ(x_shot({"click", "FennDB Client", "1122", "500"}).status, 0) << client->out() << client->err();
    browsed = x_shot({"wait-mapped", "Select Directory", "2"}).status == 0;
  }
  ASSERT_TRUE(browsed) << client->out() << client->err();
  EXPECT_EQ(x_shot({"shot", "FennDB Client", artifacts + "/desktop-sync-form.png"}).status, 0);
  // Dismissed as a window manager would, so that the one below is the request's own.
  ASSERT_EQ(x_shot({"close", "Select Directory"}).status, 0);
  while (x_shot({"wait-mapped", "Select Directory", "0"}).status == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), browse_until + 30s) << "the chooser stayed up";
  }

  // The folder chooser is GTK's, over the window; a shutdown while it is
  // up answers the request with no folder.
  std::future<testing::ApiAnswer> picked = std::async(std::launch::async, [&] {
    return testing::api_call(*port, http::verb::post, "/api/v1/pick-directory");
  });
  const Shot chooser = x_shot({"wait-mapped", "Select Directory", "30"});
  EXPECT_EQ(chooser.status, 0) << client->out();

  client->signal(SIGINT);
  EXPECT_EQ(client->wait(30s), 0) << client->out() << client->err();
  const auto answer = picked.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"path":null})");
  const std::string out = client->out();
  const auto exiting = line_indexes(out, "received OS signal \u2014 exiting desktop application");
  const auto stopping = line_indexes(out, "stopping all sync runners...");
  const auto db_down = line_indexes(out, "shutting down local state database...");
  ASSERT_EQ(exiting.size(), 1u) << out;
  ASSERT_EQ(stopping.size(), 1u) << out;
  ASSERT_EQ(db_down.size(), 1u) << out;
  EXPECT_LT(exiting[0], stopping[0]);
  EXPECT_LT(stopping[0], db_down[0]);
  EXPECT_EQ(client->err(), "");
}

TEST_F(DesktopWindow, StartMinimizedKeepsTheLoginEntryInStepWithTheSetting) {
  // Started from a path with a blank and a quote, as the entry must keep it.
  const auto odd_dir = std::filesystem::current_path() / ("desktop dir \"q\" " + std::to_string(::getpid()));
  std::filesystem::create_directories(odd_dir);
  const auto program = odd_dir / "fenndb-client";
  std::filesystem::remove(program);
  std::error_code linked;
  std::filesystem::create_hard_link(client_binary(), program, linked);
  if (linked) std::filesystem::copy_file(client_binary(), program);
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "settings:\n  auto_start_system: true\n";

  auto client = start("a", {"--start-minimized"}, program.string());
  auto port = client->listening_port();
  ASSERT_TRUE(port) << client->out() << client->err();
  ASSERT_TRUE(client->wait_for_output("autostart reconciled at startup: enabled=true")) << client->out();
  EXPECT_EQ(test::exec_arguments(slurp_file(entry())),
            (std::vector<std::string>{program.string(), "start", "--start-minimized"}));
  // Loaded, yet never mapped.
  ASSERT_TRUE(client->wait_for_output("window loaded ")) << client->out();
  EXPECT_EQ(x_shot({"wait-mapped", "FennDB Client", "0"}).status, 1);

  auto patch = [&](const std::string& body) {
    EXPECT_EQ(testing::api_call(*port, http::verb::patch, "/api/v1/settings", body).status, 200);
  };
  const std::string applied_false = "autostart applied: enabled=false";
  patch(R"({"auto_start_system": false})");
  ASSERT_TRUE(wait_for_lines(*client, applied_false, 1)) << client->out();
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // The same value again is applied again.
  patch(R"({"auto_start_system": false})");
  ASSERT_TRUE(wait_for_lines(*client, applied_false, 2)) << client->out();
  // A change without the member applies nothing: a hand-made entry stays
  // until the process has ended.
  std::ofstream(entry()) << "[Desktop Entry]\n";
  const size_t applied = line_indexes(client->out(), "autostart applied").size();
  patch(R"({"sync_interval_seconds": 60})");

  EXPECT_EQ(testing::api_call(*port, http::verb::post, "/api/v1/shutdown").status, 200);
  EXPECT_EQ(client->wait(30s), 0) << client->out() << client->err();
  EXPECT_EQ(line_indexes(client->out(), "autostart applied").size(), applied);
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_EQ(line_indexes(client->out(), "API shutdown received \u2014 exiting desktop application").size(), 1u);
  std::filesystem::remove_all(odd_dir);
}

// Xvfb has no notification area: the tray is not shown, so closing the
// window must end the client rather than leave it with no way back.
TEST_F(DesktopWindow, ClosingTheWindowWithoutATrayQuits) {
  auto client = start("a", {});
  ASSERT_TRUE(client->listening_port()) << client->out() << client->err();
  ASSERT_EQ(x_shot({"wait-mapped", "FennDB Client", "30"}).status, 0);
  ASSERT_EQ(x_shot({"close", "FennDB Client"}).status, 0);
  EXPECT_EQ(client->wait(30s), 0) << client->out() << client->err();
  const std::string out = client->out();
  const auto closed = line_indexes(out, "window closed with no tray to return to \u2014 shutting down gracefully");
  const auto db_down = line_indexes(out, "shutting down local state database...");
  ASSERT_EQ(closed.size(), 1u) << out;
  ASSERT_EQ(db_down.size(), 1u) << out;
  EXPECT_LT(closed[0], db_down[0]);
  EXPECT_LT(line_indexes(out, "fenndb-client shut down gracefully").at(0), db_down[0]);
  EXPECT_TRUE(line_indexes(out, "stopping all sync runners...").empty()) << out;
}

TEST_F(DesktopWindow, HeadlessModeNeverTouchesTheLoginEntry) {
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "settings:\n  auto_start_system: true\n";
  auto client = start("a", {"--headless"});
  auto port = client->listening_port();
  ASSERT_TRUE(port) << client->out();
  EXPECT_EQ(testing::api_call(*port, http::verb::patch, "/api/v1/settings", R"({"auto_start_system": true})").status, 200);
  EXPECT_EQ(testing::api_call(*port, http::verb::post, "/api/v1/shutdown").status, 200);
  EXPECT_EQ(client->wait(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(entry().parent_path()));
  EXPECT_TRUE(line_indexes(client->out(), "autostart").empty());
}

}  // namespace
}  // namespace fenndb::app
