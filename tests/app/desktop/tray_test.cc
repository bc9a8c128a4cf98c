/*
 * Drives the tray icon's menu without a user: the tests choose entries by name, pump the GTK main
 * loop until the effect shows, then check labels, log lines and recorded requests. The tray talks
 * over HTTP to a real server on loopback, whose two toggle routes record their paths in a shared
 * Routes object. Its shutdown handles are the ones the fixture gave that server and the sync
 * runner, so choosing quit acts on live objects. A log capture has to exist before the choice it
 * observes, since the answer is recognised by its log line.
 */
#include "app/desktop/tray.h"

#include <future>
#include <mutex>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app/desktop/desktop_env.h"
#include "app/serve.h"
#include "platform/log.h"
#include <boost/asio/ip/tcp.hpp>
#include "sync/runner/runner_fixture.h"

namespace fenndb::app::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::pump_until;

// The routes the tray calls, answering with `status` and recording each
// request's path.
struct Routes {
  // Guards `calls`: handlers append while serving requests, and the test's own thread copies the
  // list out.
  std::mutex mu;
  std::vector<std::string> calls;
  api::http::status status = api::http::status::ok;
};

api::Router tray_router(const std::shared_ptr<Routes>& routes) {
  api::Router r;
  for (std::string path : {"/api/v1/sync/pause-all", "/api/v1/sync/resume-all"}) {
    // The closure owns a copy of the shared_ptr and of this route's path, so both stay valid as
    // long as the router holds the handler.
    r.add(api::http::verb::post, path, [routes, path](api::Request&) -> asio::awaitable<api::Response> {
      // Nothing is awaited while the lock is held, so the coroutine cannot suspend with it and
      // resume on another thread.
      std::lock_guard lock(routes->mu);
      routes->calls.push_back(path);
      co_return api::json_response("{\"ok\":true}", routes->status);
    });
  }
  // Not recorded, so calls() holds toggles only and can be compared exactly.
  r.add(api::http::verb::get, "/api/v1/status", [](api::Request&) -> asio::awaitable<api::Response> {
    co_return api::json_response("{}");
  });
  return r;
}

// The tray against a real local API server (serve_local_api, so its stop
// trigger is the one start-up wires) and a runner with scripted passes.
class TrayTest : public sync::testing::RunnerFixture {
 protected:
  void SetUp() override {
    runner = std::make_shared<sync::SyncRunner>(services());
    handles.interrupt = InterruptWait::install(pool.get_executor());
    handles.api = std::make_shared<ShutdownLatch>();
    handles.runner = runner;
    handles.db = db;
    handles.server_stop = std::make_shared<ShutdownLatch>();

    ServeInputs serve;
    serve.bind = "127.0.0.1";
    // Port 0 lets the system pick a free port; the real one comes back through the report and ends
    // up in base_url.
    serve.port = 0;
    serve.router = tray_router(routes);
    serve.shutdown = handles.api;
    serve.interrupt = handles.interrupt;
    serve.stop = handles.server_stop;
    // Taken, like the report's future below, before `serve` is moved away; TearDown waits on it.
    handles.server_stopped = serve.stopped;
    auto report = serve.report.get_future();
    serve_local_api(std::move(serve));
    // Blocks until the server reports its bind result, so no test starts before base_url is known.
    auto bound = report.get();
    ASSERT_TRUE(bound.ok());
    base_url = "http://127.0.0.1:" + std::to_string(bound->port());
  }

  void TearDown() override {
    handles.server_stop->fire();
    handles.server_stopped->wait_for(10s);
  }

  // Gives null after recording a failure, so callers assert on the result before using it. The
  // callbacks capture the fixture, which the tray must therefore not outlive.
  std::unique_ptr<Tray> make_tray(std::string url, std::string_view png = embedded_icon_png()) {
    TrayInputs in(handles);
    in.base_url = std::move(url);
    in.blocking = pool.get_executor();
    in.show_window = [this] { ++shown; };
    // Only records the status; the test process has to survive a quit to check what happened.
    in.exit = [this](int status) { exit_status = status; };
    in.png = png;
    in.fallback_icon_dir = dir.path() / "tray";
    auto tray = Tray::create(std::move(in));
    EXPECT_TRUE(tray.ok()) << (tray.ok() ? "" : tray.error());
    return tray.ok() ? std::move(*tray) : nullptr;
  }

  // Chooses "pause" (`times` in a row, before any answer can arrive) and
  // waits for the tray's answer line.
  void toggle(Tray& tray, log::TEST_Capture& logs, int times = 1) {
    // Records from before this call are skipped; otherwise the "sync paused" line of a first
    // toggle would end the wait of a second one at once.
    const size_t before = logs.records().size();
    for (int i = 0; i < times; ++i) tray.TEST_choose("pause");
    ASSERT_TRUE(pump_until([&] {
      auto records = logs.records();
      for (size_t i = before; i < records.size(); ++i) {
        if (records[i].message.starts_with("sync ") || records[i].message.starts_with("failed to toggle sync"))
          return true;
      }
      return false;
    }));
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(routes->mu);
    return routes->calls;
  }

  // Declared before `handles`, thus destroyed after it: handles.interrupt was installed on this
  // pool's executor.
  asio::thread_pool pool{2};
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  std::shared_ptr<sync::SyncRunner> runner;
  ShutdownHandles handles{nullptr, nullptr, nullptr, nullptr, db};
  std::string base_url;
  int shown = 0;
  std::optional<int> exit_status;
};

TEST_F(TrayTest, PauseThenResumeFlipTheEntryOnlyAfterTheirAnswer) {
  auto tray = make_tray(base_url);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->TEST_pause_label(), "Pause All Sync");
  log::TEST_Capture logs;
  // A second choice while the first request is out is ignored.
  toggle(*tray, logs, 2);
  EXPECT_EQ(calls(), std::vector<std::string>{"/api/v1/sync/pause-all"});
  EXPECT_EQ(tray->TEST_pause_label(), "Resume All Sync");
  EXPECT_EQ(logs.matching("sync paused", kAppLogTarget).size(), 1u);
  toggle(*tray, logs);
  EXPECT_EQ(calls(), (std::vector<std::string>{"/api/v1/sync/pause-all", "/api/v1/sync/resume-all"}));
  EXPECT_EQ(tray->TEST_pause_label(), "Pause All Sync");
  EXPECT_EQ(logs.matching("sync resumed", kAppLogTarget).size(), 1u);
  // Checked without pumping the main loop, so the window callback has to run within the choice
  // itself.
  tray->TEST_choose("open");
  EXPECT_EQ(shown, 1);
}

TEST_F(TrayTest, AFailedToggleLeavesTheEntryAsItWas) {
  struct Case {
    const char* name;
    bool api_down;
    api::http::status status;
    std::string line;
  };
  for (const Case& c : {Case{"api down", true, api::http::status::ok, "failed to toggle sync: "},
                        Case{"error status", false, api::http::status::internal_server_error,
                             "failed to toggle sync: HTTP 500"}}) {
    SCOPED_TRACE(c.name);
    routes->status = c.status;
    // A port nobody listens on: the server's own, once it has stopped.
    auto tray = make_tray(c.api_down ? "http://127.0.0.1:1" : base_url);
    ASSERT_TRUE(tray);
    log::TEST_Capture logs;
    toggle(*tray, logs);
    EXPECT_EQ(tray->TEST_pause_label(), "Pause All Sync");
    auto failed = logs.matching("failed to toggle sync", kAppLogTarget);
    ASSERT_EQ(failed.size(), 1u);
    // Compared by prefix, because the text after "failed to toggle sync: " depends on the
    // connection error when the API is down.
    EXPECT_TRUE(failed[0].message.starts_with(c.line)) << failed[0].message;
    EXPECT_TRUE(logs.matching("sync paused").empty());
  }
}

TEST_F(TrayTest, QuitStopsTheRunnersAndTheServerBeforeTheDatabase) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  add(sync::testing::relationship("rb", "b", records::SyncDirection::kPushOnly, dir.path() / "b"));
  ASSERT_TRUE(runner->start_sync("ra").ok());
  ASSERT_TRUE(runner->start_sync("rb").ok());
  auto tray = make_tray(base_url);
  ASSERT_TRUE(tray);
  log::TEST_Capture logs;
  tray->TEST_choose("quit");
  // Returns at once; the sequence runs on a thread of its own.
  EXPECT_FALSE(exit_status);
  tray->TEST_choose("quit");
  ASSERT_TRUE(pump_until([&] { return exit_status.has_value(); }));
  EXPECT_EQ(*exit_status, 0);
  EXPECT_TRUE(handles.done->fired());

  std::vector<std::string> order;
  for (const auto& r : logs.records()) {
    // "stopping sync for " is 18 characters long, so "stopping sync for 'a' (ra)" becomes "stop
    // 'a' (ra)".
    if (r.message.starts_with("stopping sync for")) order.push_back("stop " + r.message.substr(18));
    else if (r.target == kAppLogTarget) order.push_back(r.message);
  }
  // Index of the first match, or order.size() when the line is absent. An absent line thus sorts
  // after all present ones, which the checks below rely on.
  auto at = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
  // Exactly one, although quit was chosen twice: the second choice must not start another
  // sequence.
  ASSERT_EQ(std::count(order.begin(), order.end(), kTrayQuitLine), 1) << ::testing::PrintToString(order);
  EXPECT_EQ(at(kTrayQuitLine), 0);
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](auto& m) { return m.starts_with("stop '"); }), 2);
  EXPECT_LT(at("fenndb-client shut down gracefully"), at("shutting down local state database..."));
  EXPECT_LT(at("stop 'a' (ra)"), at("shutting down local state database..."));
  // Last index, so the database line is present and follows both runners' stop lines, not just the
  // one compared above.
  EXPECT_EQ(at("shutting down local state database..."), static_cast<long>(order.size()) - 1);
  // Equal to the size means not found: this line must not appear on the quit path.
  EXPECT_EQ(at("stopping all sync runners..."), static_cast<long>(order.size()));
  EXPECT_FALSE(runner->is_running("ra"));

  // Its socket is closed, not merely no longer served.
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  boost::system::error_code refused;
  probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(base_url.substr(17)))},
                refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
}

TEST_F(TrayTest, ACorruptIconGivesOneWhitePixelAndTheTrayStillComesUp) {
  const std::string png(embedded_icon_png());
  std::string flipped = png;
  flipped[png.size() / 2] ^= 0x5A;  // inside the image data: its CRC fails
  // Half the file, no PNG at all, a damaged byte, and a file short of its last 12 bytes, the size
  // of PNG's closing IEND chunk.
  for (const std::string& corrupt : {png.substr(0, png.size() / 2), std::string("not a png"), flipped,
                                     png.substr(0, png.size() - 12)}) {
    auto tray = make_tray(base_url, corrupt);
    ASSERT_TRUE(tray);
    GdkPixbuf* written = gdk_pixbuf_new_from_file(tray->icon_file().c_str(), nullptr);
    ASSERT_TRUE(written);
    EXPECT_EQ(gdk_pixbuf_get_width(written), 1);
    EXPECT_EQ(gdk_pixbuf_get_height(written), 1);
    // Fatal on mismatch, since four bytes of the pixel are read below: 255 each is opaque white.
    ASSERT_EQ(gdk_pixbuf_get_n_channels(written), 4);
    const guchar* px = gdk_pixbuf_get_pixels(written);
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{255, 255, 255, 255}));
    g_object_unref(written);
    EXPECT_EQ(tray->TEST_pause_label(), "Pause All Sync");
  }
  // The embedded icon decodes as itself.
  GdkPixbuf* real = decode_tray_image(embedded_icon_png());
  // The fallback is 1 pixel wide, so 256 shows that a good image does not end up there.
  EXPECT_EQ(gdk_pixbuf_get_width(real), 256);
  g_object_unref(real);
}

}  // namespace
}  // namespace fenndb::app::desktop
