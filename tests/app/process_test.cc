// The real executable, headless on a free port with temporary folders:
// shutdown by interrupt and by the API, takeover of a running instance, a
// lock held without an API, a port in use; the state database reopens clean.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>

#include "app/instance_lock.h"
#include "client/state_db.h"
#include "api_call.h"
#include "client_process.h"
#include "test_util/temp_dir.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using testing::ClientProcess;
using testing::line_indexes;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Opens a fresh connection for one request and joins status and body into one string, such as 200
// {"message":"shutdown initiated"}, so that a single comparison checks both. Connect, write and
// read throw on failure, which fails the calling test.
std::string post(uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = "{}";
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return std::to_string(res.result_int()) + " " + res.body();
}

struct Headless : ::testing::Test {
  fenndb::test::TempDir home;
  // Built from home, which therefore has to be declared first. Only the path is formed here;
  // neither the folder nor the database is created by the fixture.
  std::filesystem::path db = home.path() / "data" / "state.fenndb";
  // With port 0 the system picks a free port, which the test then learns from listening_port().
  // Tests that need a particular port pass that one instead.
  std::vector<std::string> args(uint16_t port) {
    return {"start", "--headless", "--port", std::to_string(port), "--config", (home.path() / "cfg" / "config.yaml").string(),
            "--database", db.string()};
  }
  // Opens the database inside the test process, so the tests call it only after wait() has seen
  // the client exit. A successful open is not enough: a file name containing ".corrupt" beside the
  // database also fails the check. The ASSERT returns from this helper only, and the calling test
  // goes on.
  void expect_database_reopens_clean() {
    auto reopened = client::open_state_db(db);
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    EXPECT_TRUE(client::shutdown_state_db(*reopened).ok());
    for (const auto& e : std::filesystem::directory_iterator(db.parent_path())) {
      EXPECT_EQ(e.path().filename().string().find(".corrupt"), std::string::npos) << e.path();
    }
  }
};

// Order is proved from the captured output: the lines are first required to occur an exact number
// of times, then their positions are compared. The ASSERTs on the counts come first because the
// comparisons index into those lists.
TEST_F(Headless, InterruptStopsInOrderAndAnOpenStreamDoesNotHoldTheExit) {
  ClientProcess client(home.path(), "a", args(0));
  auto port = client.listening_port();
  ASSERT_TRUE(port) << client.out() << client.err();
  const std::string out0 = client.out();
  EXPECT_EQ(line_indexes(out0, "starting in headless mode").size(), 1u);
  EXPECT_EQ(line_indexes(out0, "config: " + (home.path() / "cfg" / "config.yaml").string()).size(), 1u);
  EXPECT_EQ(line_indexes(out0, "data:   " + db.string()).size(), 1u);
  EXPECT_EQ(line_indexes(out0, "UI available at http://127.0.0.1:" + std::to_string(*port)).size(), 1u);

  asio::io_context io;
  tcp::socket stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port));
  const std::string get = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n";
  asio::write(stream, asio::buffer(get));
  // Nothing is read back from the stream, so the pause gives the server time to take up the
  // request before the signal comes.
  std::this_thread::sleep_for(200ms);

  client.signal(SIGINT);
  // The socket stays open on this side until the test ends, so the exit cannot come from the
  // stream's client hanging up. The 20 s are only an upper limit.
  EXPECT_EQ(client.wait(20s), 0) << client.out() << client.err();
  const std::string out = client.out();
  const auto ctrl_c = line_indexes(out, "received CTRL+C, shutting down...");
  const auto stopping = line_indexes(out, "stopping all sync runners...");
  const auto server_down = line_indexes(out, "fenndb-client shut down gracefully");
  const auto db_down = line_indexes(out, "shutting down local state database...");
  ASSERT_EQ(ctrl_c.size(), 2u) << out;
  ASSERT_EQ(stopping.size(), 1u) << out;
  ASSERT_EQ(server_down.size(), 1u) << out;
  ASSERT_EQ(db_down.size(), 1u) << out;
  // One signal gives two of these lines; comparing with the second puts both before the runners
  // are stopped.
  EXPECT_LT(ctrl_c[1], stopping[0]);
  // The runners' line and the server's line are not compared with each other, so either may come
  // first. Both have to precede the database line.
  EXPECT_LT(stopping[0], db_down[0]);
  EXPECT_LT(server_down[0], db_down[0]) << "the database closes only after the API has stopped";
  EXPECT_TRUE(line_indexes(out, "API shutdown received").empty());
  EXPECT_TRUE(line_indexes(out, "state database shutdown failed").empty());
  EXPECT_EQ(client.err(), "");
  expect_database_reopens_clean();
  // file_size throws for a missing path, so this requires the lock file to be left in place after
  // the exit, with nothing in it.
  EXPECT_EQ(std::filesystem::file_size(db.parent_path() / "fenndb-client.lock"), 0u);
}

TEST_F(Headless, ApiShutdownEndsTheRun) {
  ClientProcess client(home.path(), "a", args(0));
  auto port = client.listening_port();
  ASSERT_TRUE(port) << client.out() << client.err();
  // The answer has to arrive whole even though this same request ends the process.
  EXPECT_EQ(post(*port, "/api/v1/shutdown"), R"(200 {"message":"shutdown initiated"})");
  EXPECT_EQ(client.wait(20s), 0) << client.out() << client.err();
  const std::string out = client.out();
  const auto received = line_indexes(out, "API shutdown received \u2014 exiting headless mode");
  const auto db_down = line_indexes(out, "shutting down local state database...");
  ASSERT_EQ(received.size(), 1u) << out;
  ASSERT_EQ(db_down.size(), 1u) << out;
  EXPECT_LT(received[0], db_down[0]);
  // The route's own line and the server's stop signal.
  EXPECT_EQ(line_indexes(out, "shutdown requested via API").size(), 2u) << out;
  // The cause can be told from the log: a stop through the API leaves no interrupt line, just as
  // an interrupt leaves no API line.
  EXPECT_TRUE(line_indexes(out, "received CTRL+C").empty());
  expect_database_reopens_clean();
}

// The folders are walked while the client is still running, so files that exist only during a run
// are checked as well.
TEST_F(Headless, AFreshStartMakesOnlyPrivateFilesAndFolders) {
  ClientProcess client(home.path(), "a", args(0));
  auto port = client.listening_port();
  ASSERT_TRUE(port) << client.out() << client.err();
  std::vector<std::filesystem::path> seen;
  for (const auto& top : {home.path() / "data", home.path() / "cfg"}) {
    if (!std::filesystem::exists(top)) continue;
    // A recursive iterator does not return the folder it starts from, so the top folder is added
    // by hand.
    seen.push_back(top);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) seen.push_back(e.path());
  }
  for (const auto& p : seen) {
    SCOPED_TRACE(p.string());
    // Looks at the entry itself and does not follow links, so a symbolic link is judged by its own
    // mode and not by its target's.
    const auto st = std::filesystem::symlink_status(p);
    // Keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky, which would
    // otherwise upset the comparison with 0700 and 0600.
    const auto perms = static_cast<unsigned>(st.permissions()) & 0777u;
    if (st.type() == std::filesystem::file_type::directory) EXPECT_EQ(perms, 0700u);
    else EXPECT_EQ(perms, 0600u);
  }
  // A missing folder is skipped above, so without this check the loop could pass having looked at
  // nothing.
  EXPECT_NE(std::find(seen.begin(), seen.end(), db), seen.end());
  EXPECT_EQ(post(*port, "/api/v1/shutdown"), R"(200 {"message":"shutdown initiated"})");
  EXPECT_EQ(client.wait(20s), 0) << client.out() << client.err();
}

// Sends a status request as uid/gid `id` from a child process: 0 when the
// connection closed without an answer, 1 when an answer came, 2 when the
// request could not be made.
int status_request_as(uid_t id, uint16_t port) {
  // The child leaves through _exit on each of its paths. A return would carry on the test run a
  // second time in the copy, and exit would run the parent's exit handlers there.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once the user ID is given up, the process may no longer change its
    // groups. Setting the real, effective and saved IDs together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char req[128];
    // With a five-digit port the request is 54 bytes, so it fits the 128-byte buffer uncut and n
    // is its real length.
    const int n = std::snprintf(req, sizeof req, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", port);
    if (::write(fd, req, static_cast<size_t>(n)) != n) ::_exit(0);  // already closed
    char buf[64];
    // Bytes received give 1; an orderly end (0) or a reset gives 0. Other errors, including the
    // ten-second receive timeout, give 2, so a server that merely hangs is not taken for one that
    // closed the connection.
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::_exit(got > 0 ? 1 : got == 0 || errno == ECONNRESET ? 0 : 2);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal has no exit status and is counted as a request that could not be
  // made.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 2;
}

// Switching to another user needs root, so the test is skipped otherwise.
TEST_F(Headless, AProcessOfAnotherUserGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ClientProcess client(home.path(), "a", args(0));
  auto port = client.listening_port();
  ASSERT_TRUE(port) << client.out() << client.err();
  EXPECT_EQ(status_request_as(65534, *port), 0);  // nobody
  // The same request sent as the test's own user is answered, which shows that the refusal above
  // depends on the user and not on the request.
  EXPECT_EQ(status_request_as(::geteuid(), *port), 1);
  EXPECT_EQ(post(*port, "/api/v1/shutdown"), R"(200 {"message":"shutdown initiated"})");
  EXPECT_EQ(client.wait(20s), 0) << client.out() << client.err();
}

TEST_F(Headless, ASecondStartTakesOverTheFirst) {
  ClientProcess first(home.path(), "first", args(0));
  auto port = first.listening_port();
  ASSERT_TRUE(port) << first.out() << first.err();
  // Given the first instance's port, the second can both reach its API there and prove the
  // takeover by listening on that same port afterwards.
  ClientProcess second(home.path(), "second", args(*port));
  auto second_port = second.listening_port();
  // Status 0 means that the first instance ended by its normal shutdown and was not killed.
  EXPECT_EQ(first.wait(20s), 0) << first.out();
  ASSERT_TRUE(second_port) << second.out() << second.err();
  EXPECT_EQ(*second_port, *port);
  // The whole error output is compared, so a line about force-killing the old process would fail
  // the test.
  EXPECT_EQ(testing::lines(second.err()),
            (std::vector<std::string>{"fenndb-client is already running \u2014 requesting shutdown for takeover...",
                                      "takeover complete \u2014 starting new instance."}));
  EXPECT_EQ(line_indexes(first.out(), "API shutdown received \u2014 exiting headless mode").size(), 1u);
  // SIGTERM, like SIGINT in the other tests, has to end in a clean exit with status 0.
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(20s), 0) << second.out();
  expect_database_reopens_clean();
}

TEST_F(Headless, AHeldLockWithoutAnApiEndsWithStatusOne) {
  std::ostringstream ignored;
  // The test process plays the running instance. The lock stays in held until the end of the test,
  // so the client cannot get it at any point of its run.
  auto held = acquire_instance_lock(db, "127.0.0.1", 1, ignored);
  ASSERT_TRUE(held.ok());
  // Port 1: nothing answers there.
  ClientProcess client(home.path(), "a", args(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.wait(30s), 1);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The clock starts after the client was launched, so the measured time may fall slightly short
  // of the client's own. The lower bound shows that it keeps trying for a while before it gives
  // up.
  EXPECT_GE(took, 9500ms);
  EXPECT_EQ(testing::lines(client.err()),
            (std::vector<std::string>{"fenndb-client is already running \u2014 requesting shutdown for takeover...",
                                      "API unresponsive \u2014 finding and killing the old process...",
                                      "graceful shutdown failed \u2014 force-killing old instance...",
                                      "error: could not acquire lock. Kill the old instance manually."}));
  EXPECT_FALSE(std::filesystem::exists(db)) << "the database is never opened without the lock";
}

TEST_F(Headless, APortInUseIsAnErrorAndReleasesTheLock) {
  asio::io_context io;
  // Bound to port 0, the acceptor receives a free port and occupies it for the whole test, so the
  // client's bind must fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  ClientProcess client(home.path(), "a", args(port));
  EXPECT_EQ(client.wait(20s), 1);
  EXPECT_EQ(client.err(), "Error: failed to bind to 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
  std::ostringstream messages;
  // Taking the same lock here succeeds without a message, so the failed start did not leave it
  // held or go through a takeover.
  EXPECT_TRUE(acquire_instance_lock(db, "127.0.0.1", port, messages).ok());
  EXPECT_EQ(messages.str(), "");
}


TEST_F(Headless, StartReadsTheConfigVariable) {
  // No --config is passed and this path differs from the fixture's usual one, so only the variable
  // can lead the client here.
  const auto from_env = home.path() / "env" / "config.yaml";
  ClientProcess client(home.path(), "a", {"start", "--headless", "--port", "0", "--database", db.string()},
                       {"FENNDB_CLIENT_CONFIG=" + from_env.string()});
  ASSERT_TRUE(client.listening_port()) << client.out() << client.err();
  EXPECT_EQ(line_indexes(client.out(), "config: " + from_env.string()).size(), 1u);
  // The test never writes this file; its presence shows that the start created it, folder
  // included.
  EXPECT_TRUE(std::filesystem::exists(from_env));
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(20s), 0) << client.out() << client.err();
}

// Without a display desktop mode cannot show a window: it says so and ends
// before the lock, so a running instance is not taken over.
TEST_F(Headless, DesktopModeWithoutADisplayExits101AndLeavesARunningInstanceAlone) {
  ClientProcess running(home.path(), "a", args(0));
  auto port = running.listening_port();
  ASSERT_TRUE(port) << running.out() << running.err();

  ClientProcess desktop(home.path(), "b",
                        {"start", "--port", "0", "--config", (home.path() / "cfg" / "config.yaml").string(),
                         "--database", db.string()},
                        {"DISPLAY", "WAYLAND_DISPLAY"});
  // Status 101 sets this failure apart from the status 1 that a held lock or a busy port gives.
  EXPECT_EQ(desktop.wait(20s), 101) << desktop.out() << desktop.err();
  const std::string head = "Error: running the desktop application failed\n\nCaused by:\n    ";
  // Either text passes, since the executable may have been built with or without the desktop part.
  EXPECT_TRUE(desktop.err() == head + "no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n" ||
              desktop.err() == head + "this build has no desktop\n")
      << desktop.err();
  EXPECT_TRUE(line_indexes(desktop.out(), "listening on").empty()) << desktop.out();
  // Two signs that the first instance was left alone: it logged no shutdown request, and it still
  // answers on its port.
  EXPECT_TRUE(line_indexes(running.out(), "shutdown requested via API").empty()) << running.out();
  EXPECT_EQ(testing::api_call(*port, http::verb::get, "/api/v1/status").status, 200);
  running.signal(SIGINT);
  EXPECT_EQ(running.wait(20s), 0);
}

// The desktop libraries are large even unused: a headless run never maps
// them.
TEST_F(Headless, AHeadlessRunMapsNoDesktopLibrary) {
  ClientProcess client(home.path(), "a", args(0));
  auto port = client.listening_port();
  ASSERT_TRUE(port) << client.out() << client.err();
  // The map is read before the signal, because the /proc entry goes away with the process. An
  // empty text would contain none of the names and pass the loop, hence the ASSERT after it.
  const std::string maps = testing::slurp("/proc/" + std::to_string(client.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  // The names are searched as parts of the mapped paths, so version suffixes do not matter.
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "appindicator"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(20s), 0) << client.out() << client.err();
}

TEST_F(Headless, StatusWithoutAnInstanceLogsNothingAndTakesNoLock) {
  ClientProcess status(home.path(), "status", {"--host", "http://127.0.0.1:1", "status"});
  // The command only asks an instance over HTTP; with nothing listening on port 1 it fails with
  // status 1 and does not start one.
  EXPECT_EQ(status.wait(20s), 1);
  EXPECT_EQ(status.out(), "");
  // The error and its cause, and no log line.
  EXPECT_EQ(status.err(),
            "Error: error sending request for url (http://127.0.0.1:1/api/v1/status)\n\nCaused by:\n    connection "
            "refused\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "xdg-config")) << "no data folder, no lock file";
}

}  // namespace
}  // namespace fenndb::app
