/*
 * Runs the local API server inside the test process and checks how it binds, what it reports and
 * how it stops. Served hands a router, an interrupt listener and a shutdown latch to
 * serve_local_api, then waits until the server reports its endpoint or a bind error. The tests
 * talk to it over real sockets and end it through the shutdown route or a signal; the stopped
 * latch tells when it has finished. Log captures begin just before the lines to be counted.
 */
#include "app/serve.h"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "app/runtime.h"
#include "api/response.h"
#include "app/shutdown.h"
#include "platform/log.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Hands the error code back as part of a tuple instead of throwing it, so a coroutine can end
// quietly when the connection goes.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A router with the shutdown route wired as the client wires it, a slow
// route and an endless stream.
struct Served {
  // Declared first and so destroyed last: the interrupt listener below is installed on its
  // executor.
  Runtime runtime;
  std::shared_ptr<api::Notify> notify = std::make_shared<api::Notify>();
  // Needs notify from the line above, and is connected before the server starts, so a shutdown
  // request cannot come too early for it.
  std::shared_ptr<ShutdownLatch> api_request = latch_notify(*notify);
  std::shared_ptr<ShutdownLatch> stopped;
  std::shared_ptr<InterruptWait> interrupt;
  // Holds an error text until the constructor replaces it with the server's own report.
  BindReport report = std::string("not started");

  explicit Served(uint16_t port, std::string bind = "127.0.0.1") {
    api::Router router;
    // The handler keeps its own shared pointer, so the notify object lives as long as the router
    // that may call it.
    router.add(http::verb::post, "/api/v1/shutdown", [n = notify](api::Request&) -> asio::awaitable<api::Response> {
      // The stop is requested before the answer exists, so the server has to finish this response
      // while it is already shutting down.
      n->notify_waiters();
      co_return api::json_response(R"({"message":"shutdown initiated"})");
    });
    router.add(http::verb::get, "/api/v1/slow", [](api::Request& req) -> asio::awaitable<api::Response> {
      std::this_thread::sleep_for(400ms);
      co_return api::json_response("{\"slow\":true}");
    });
    router.add(http::verb::get, "/api/v1/events", [](api::Request&) -> asio::awaitable<api::Response> {
      api::Response r;
      r.content_type = "text/event-stream";
      // Sends nothing and ends only when the connection goes, as the
      // event stream does.
      r.stream = [](beast::tcp_stream& s) -> asio::awaitable<void> {
        char sink[64];
        for (;;) {
          // Reads only to notice the end of the connection; bytes that arrive are thrown away.
          auto [ec, n] = co_await s.socket().async_read_some(asio::buffer(sink), kTuple);
          if (ec) co_return;
        }
      };
      co_return r;
    });
    ServeInputs in;
    in.bind = std::move(bind);
    in.port = port;
    in.router = std::move(router);
    in.shutdown = api_request;
    interrupt = InterruptWait::install(runtime.executor());
    in.interrupt = interrupt;
    // The latch and the future have to be taken from the inputs before they are moved into the
    // server.
    stopped = in.stopped;
    auto got = in.report.get_future();
    serve_local_api(std::move(in));
    // Blocks until the bind has succeeded or failed, so a finished Served has either a usable port
    // or an error.
    report = got.get();
  }
  // Valid only when report holds an endpoint, so tests check report.ok() first.
  uint16_t port() const { return report->port(); }
};

// Like a small HTTP client: status and body come back as one string, and a failed read comes back
// as "error: ..." text that the comparison then shows.
std::string request(uint16_t port, const std::string& method, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method == "POST" ? http::verb::post : http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = method == "POST" ? "{}" : "";
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, buf, res, ec);
  if (ec) return "error: " + ec.message();
  return std::to_string(res.result_int()) + " " + res.body();
}

TEST(Serve, PortZeroReportsAndLogsTheChosenPort) {
  log::TEST_Capture logs;
  Served served(0);
  ASSERT_TRUE(served.report.ok()) << served.report.error();
  const std::string addr = "127.0.0.1:" + std::to_string(served.port());
  EXPECT_NE(served.port(), 0);
  EXPECT_EQ(logs.matching("fenndb-client listening on " + addr, kAppLogTarget).size(), 1u);
  EXPECT_EQ(logs.matching("UI available at http://" + addr, kAppLogTarget).size(), 1u);
  // An IPv6 address is put in brackets, so its own colons cannot be confused with the one before
  // the port.
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 9400)), "[::1]:9400");
  EXPECT_TRUE(logs.matching("has no login").empty());
}

TEST(Serve, AnAddressBeyondLoopbackIsWarnedAbout) {
  log::TEST_Capture logs;
  Served served(0, "0.0.0.0");
  ASSERT_TRUE(served.report.ok()) << served.report.error();
  EXPECT_EQ(logs.matching("the local API on 0.0.0.0:" + std::to_string(served.port()) + " has no login").size(), 1u);
}

TEST(Serve, BindFailuresNameTheListenAddress) {
  Served first(0);
  ASSERT_TRUE(first.report.ok());
  // The capture starts after the first server is up, so only the second one's lines are counted.
  log::TEST_Capture logs;
  Served second(first.port());
  ASSERT_FALSE(second.report.ok());
  const std::string expected = "failed to bind to 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use";
  EXPECT_EQ(second.report.error(), expected);
  EXPECT_EQ(logs.matching(expected, kAppLogTarget).size(), 1u);
  // A failed bind fires the latch too; otherwise code waiting for the server to stop would wait
  // for a server that never ran.
  EXPECT_TRUE(second.stopped->fired());

  // Names under .invalid are reserved and do not resolve, so this fails before there is an address
  // to bind.
  Served nowhere(0, "no-such-host.invalid");
  ASSERT_FALSE(nowhere.report.ok());
  EXPECT_EQ(nowhere.report.error(), "failed to bind to no-such-host.invalid:0: could not resolve to any address");
}

TEST(Serve, ShutdownRequestStopsGracefullyWithoutWaitingForStreams) {
  Served served(0);
  ASSERT_TRUE(served.report.ok());
  const uint16_t port = served.port();
  // An open event stream and a slow request under way when the stop comes.
  asio::io_context io;
  tcp::socket stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string get = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(stream, asio::buffer(get));
  std::string slow;
  std::thread slow_client([&] { slow = request(port, "GET", "/api/v1/slow"); });
  // The slow route takes 400 ms, so after 100 ms its request should be under way and still
  // unanswered when the stop arrives.
  std::this_thread::sleep_for(100ms);

  log::TEST_Capture logs;
  EXPECT_EQ(request(port, "POST", "/api/v1/shutdown"), R"(200 {"message":"shutdown initiated"})");
  ASSERT_TRUE(served.stopped->wait_for(3s));
  slow_client.join();
  EXPECT_EQ(slow, "200 {\"slow\":true}") << "the request under way is answered";
  EXPECT_EQ(logs.matching("shutdown requested via API", kAppLogTarget).size(), 1u);
  EXPECT_EQ(logs.matching("fenndb-client shut down gracefully", kAppLogTarget).size(), 1u);
  // The stream was closed; the port takes no new connection.
  beast::error_code ec;
  std::string sink(4096, '\0');
  // Response bytes sent before the stop may still be waiting in the socket, so several reads are
  // allowed before the close shows up as an error.
  for (int i = 0; i < 10 && !ec; ++i) stream.read_some(asio::buffer(sink), ec);
  EXPECT_TRUE(ec);
  tcp::socket late(io);
  // connect sets ec anew, so the check after it is about this connection and not about the
  // stream's error.
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

TEST(Serve, AnInterruptReachesEveryListener) {
  Served served(0);
  ASSERT_TRUE(served.report.ok());
  // A second listener beside the server's own. Both must be in place before the signal is raised,
  // since an unhandled SIGINT would end the test run; the two log lines below come from the two
  // listeners.
  auto mine = InterruptWait::install(served.runtime.executor());
  log::TEST_Capture logs;
  ::raise(SIGINT);
  EXPECT_EQ(wait_shutdown_cause(mine, served.api_request), ShutdownCause::kInterrupt);
  ASSERT_TRUE(served.stopped->wait_for(3s));
  EXPECT_EQ(logs.matching("received CTRL+C, shutting down...", kAppLogTarget).size(), 2u);
  EXPECT_TRUE(logs.matching("shutdown requested via API").empty());
}

TEST(ShutdownLatch, ARequestBeforeAnyWaiterIsKept) {
  api::Notify notify;
  auto latch = latch_notify(notify);
  notify.notify_waiters();  // nobody waits yet
  EXPECT_TRUE(latch->wait_for(0ms));
  bool ran = false;
  // A callback added after the latch has fired runs at once, before on_fire returns.
  latch->on_fire([&] { ran = true; });
  EXPECT_TRUE(ran);
  Runtime runtime;
  auto interrupt = InterruptWait::install(runtime.executor());
  // No signal was raised, and the latch had fired before the wait began, so the wait returns with
  // the API as its cause.
  EXPECT_EQ(wait_shutdown_cause(interrupt, latch), ShutdownCause::kApi);
}

}  // namespace
}  // namespace fenndb::app
