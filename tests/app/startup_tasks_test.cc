/*
 * Tests two background jobs of a starting client: moving stored http connections to https when the
 * engine redirects there permanently, and starting enabled sync relationships after a delay.
 * ProbeFixture shares its config store and token cache with the state given to the probe, so
 * results can be read from memory and again from the saved file. AutoStart runs the delayed
 * coroutine on a thread of its own, which lets a test change the settings while the coroutine
 * waits.
 */
#include "app/startup_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "remote/url.h"
#include "sync/retry.h"
#include "sync/runner/runner_fixture.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;

records::RemoteConnection connection(std::string id, std::string name, std::string url) {
  records::RemoteConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.url = std::move(url);
  return c;
}

// Reads a fresh snapshot, so it shows changes made since an earlier call. An unknown id gives
// "<gone>", which then appears in the failed comparison.
std::string url_of(client::ConfigStore& store, std::string_view id) {
  auto snapshot = client::config_snapshot(store);
  for (const auto& c : snapshot->connections) {
    if (c.id == id) return c.url;
  }
  return "<gone>";
}

struct ProbeFixture : ::testing::Test {
  fenndb::test::TempDir dir;
  std::shared_ptr<client::ConfigStore> config = *client::load_config(dir.path() / "config.yaml");
  std::shared_ptr<remote::JwtCache> jwt = std::make_shared<remote::JwtCache>();
  remote::JwtCache& tokens = *jwt;
  // Built from config and jwt, so both must be declared above it. The state holds the same shared
  // objects, which is how the tests see what the probe changed.
  api::AppState state = [this] {
    api::AppState s;
    s.config = config;
    s.jwt_cache = jwt;
    return s;
  }();
  fenndb::testing::TestServer server;

  // Replaces the whole list, so connections from an earlier round do not remain.
  void set_connections(std::vector<records::RemoteConnection> list) {
    ASSERT_TRUE(client::update_config(*config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
                  c.connections = std::move(list);
                  return {};
                }).ok());
  }
  // What config.yaml holds now, as the next start reads it.
  std::string stored_url(std::string_view id) {
    auto reread = client::load_config(dir.path() / "config.yaml");
    return url_of(**reread, id);
  }
};

TEST_F(ProbeFixture, OnlyPermanentRedirectsToHttpsOfTheSameHostAreStored) {
  const std::string port = std::to_string(server.port());
  // Of the seven answers two may change the stored URL: 301 and 308 with a redirect to https. 302
  // and 307 are temporary, the next two do not lead to https on the same host, and 200 is no
  // redirect.
  struct Case {
    int status;
    const char* redirect;  // the test server's redirect kind; none: a plain answer
    bool upgrades;
  } cases[] = {{301, "https", true}, {308, "https", true}, {302, "https", false}, {307, "https", false},
               {301, "cross_host", false}, {301, "relative", false}, {200, nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.redirect ? c.redirect : "-"));
    // Removes the previous round's rule, so it cannot answer in place of the new one.
    server.clear_faults();
    // The probe path is joined to the base path: "/fenn/" and "/system/health" must give one slash
    // between them, or this rule would not match.
    nlohmann::json rule{{"path", "/fenn/system/health"}, {"status", c.status}};
    if (c.redirect) rule["redirect"] = c.redirect;
    server.add_fault(rule);
    // Stored with a base path and a trailing slash; the token is cached.
    set_connections({connection("c1", "Main", server.base_url() + "/fenn/")});
    // A cached token makes the effect visible: an upgrade has to drop it, and the other outcomes
    // have to leave it.
    tokens.slot("c1")->token = "old";
    log::TEST_Capture logs;
    probe_url_upgrades(state);
    if (c.upgrades) {
      // The explicit port and the base path are kept.
      const std::string upgraded = "https://127.0.0.1:" + port + "/fenn";
      EXPECT_EQ(url_of(*config, "c1"), upgraded);
      // The file is read again, because a change kept only in memory would be lost at the next
      // start.
      EXPECT_EQ(stored_url("c1"), upgraded);
      EXPECT_FALSE(tokens.slot("c1")->token);
      EXPECT_EQ(logs.matching("URL upgrade probe: upgrading 'Main' from " + server.base_url() + "/fenn to " + upgraded +
                                  " (engine returned " + std::to_string(c.status) + ")",
                              kConnectionsLogTarget)
                    .size(),
                1u);
      EXPECT_EQ(logs.matching("updated connection 'Main' (c1)").size(), 1u);
    } else {
      // Without an upgrade the URL keeps the exact form it was stored in, trailing slash included;
      // an upgraded one loses that slash.
      EXPECT_EQ(url_of(*config, "c1"), server.base_url() + "/fenn/");
      EXPECT_EQ(tokens.slot("c1")->token, "old");
      const bool warned = !logs.matching("not a same-host http\u2192https upgrade").empty();
      // True for the 301 answers with "cross_host" and "relative". The temporary redirects 302 and
      // 307 and the plain 200 expect no warning.
      EXPECT_EQ(warned, c.status == 301 && c.redirect) << "a redirect elsewhere is warned about, others are silent";
    }
  }
  // No Authorization header was ever sent with a probe.
  for (const auto& r : server.requests()) {
    for (const auto& h : r["headers"]) EXPECT_NE(h[0].get<std::string>(), "authorization");
  }
}

TEST_F(ProbeFixture, HttpsAndOfflineConnectionsAreLeftAlone) {
  set_connections({connection("a", "Secure", "https://127.0.0.1:1"), connection("b", "Offline", "http://127.0.0.1:1"),
                   connection("c", "Bare", "127.0.0.1:" + std::to_string(server.port()))});
  server.add_fault({{"path", "/system/health"}, {"status", 301}, {"redirect", "https"}});
  // The failed probe is expected in the log only at debug level, so the filter is opened for this
  // run and set back to "info" afterwards.
  log::set_filter("debug");
  log::TEST_Capture logs;
  probe_url_upgrades(state);
  log::set_filter("info");
  EXPECT_EQ(url_of(*config, "a"), "https://127.0.0.1:1");
  EXPECT_EQ(url_of(*config, "b"), "http://127.0.0.1:1");
  EXPECT_EQ(logs.matching("URL upgrade probe: 'Offline' probe failed (likely offline): ").size(), 1u);
  // A URL without a scheme counts as http and is probed.
  EXPECT_EQ(url_of(*config, "c"), "https://127.0.0.1:" + std::to_string(server.port()));
  // No line names this connection at all, which shows that an https URL is skipped and not tried
  // and found fine.
  EXPECT_TRUE(logs.matching("'Secure'").empty());
}

TEST_F(ProbeFixture, AnEditMadeWhileProbingWins) {
  set_connections({connection("c1", "Main", "http://old.example:8080")});
  // The third argument is the URL the probe started from. It differs from the stored one, as after
  // an edit during the probe, so the call succeeds with false and stores nothing.
  auto changed = store_upgraded_url(state, "c1", "http://other.example", "https://other.example");
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(url_of(*config, "c1"), "http://old.example:8080");

  // An id that no longer exists is an error, unlike a changed URL, which is an ordinary false.
  auto gone = store_upgraded_url(state, "nope", "http://old.example:8080", "https://old.example:8080");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "connection not found: nope");

  // Now the starting URL equals the stored one, so the new URL is written and the result is true.
  auto stored = store_upgraded_url(state, "c1", "http://old.example:8080", "https://old.example:8080");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored);
  EXPECT_EQ(url_of(*config, "c1"), "https://old.example:8080");
}

class AutoStart : public sync::testing::RunnerFixture {
 protected:
  void set_auto_start(bool on) {
    ASSERT_TRUE(client::update_config(*config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
                  c.settings.auto_start_sync = on;
                  return {};
                }).ok());
  }
  // Runs delayed_auto_start to its end on a runtime of its own.
  void run(std::chrono::milliseconds delay, const std::function<void()>& during_wait = {}) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    // The coroutine is queued before the thread calls io.run(), which would return at once if it
    // found no work.
    auto done = boost::asio::co_spawn(io, delayed_auto_start(runner, config, delay, pool.get_executor()),
                                      boost::asio::use_future);
    std::thread t([&] { io.run(); });
    // Runs on the test's thread while the coroutine waits on the other one, so it can change
    // settings in the middle of the delay.
    if (during_wait) during_wait();
    // Waits for the coroutine and rethrows what it threw. The context and the pool are local, so
    // the function must not return before the coroutine and both joins are done.
    done.get();
    t.join();
    pool.join();
  }
  std::vector<std::string> started(const log::TEST_Capture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.matching("starting sync for '", sync::kRunnerLogTarget)) out.push_back(r.message);
    return out;
  }
  std::shared_ptr<sync::SyncRunner> runner = std::make_shared<sync::SyncRunner>(services());
};

TEST_F(AutoStart, StartsEnabledRelationshipsInNameOrderAfterTheDelay) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  // The names sort by byte value: "1" (0x31), "B" (0x42), "a" (0x61). They are added in another
  // order, and a sort that ignored case would put "a" before "B".
  add(sync::testing::relationship("rB", "B", records::SyncDirection::kPushOnly, dir.path() / "B"));
  // Its name would sort before the others, so if it were started by mistake it would head the
  // list.
  auto off = sync::testing::relationship("rx", "0 disabled", records::SyncDirection::kPushOnly, dir.path() / "x");
  off.enabled = false;
  add(off);
  add(sync::testing::relationship("r1", "1", records::SyncDirection::kPushOnly, dir.path() / "1"));
  set_auto_start(true);
  log::TEST_Capture logs;
  const auto t0 = std::chrono::steady_clock::now();
  run(150ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(logs.matching("sync auto-start is enabled; waiting 150ms before starting enabled sync relationships")
                .size(),
            1u)
      << (logs.records().empty() ? "" : logs.records().front().message);
  EXPECT_EQ(started(logs), (std::vector<std::string>{"starting sync for '1' (PushOnly)",
                                                     "starting sync for 'B' (PushOnly)",
                                                     "starting sync for 'a' (PushOnly)"}));
  EXPECT_TRUE(runner->is_running("r1") && runner->is_running("rB") && runner->is_running("ra"));
  EXPECT_FALSE(runner->is_running("rx"));
  // The loops started above are still running and are ended before the fixture goes away.
  runner->stop_all_syncs();
}

TEST_F(AutoStart, OffAtStartOrSwitchedOffDuringTheWaitStartsNothing) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  {
    set_auto_start(false);
    log::TEST_Capture logs;
    run(10s);  // no wait at all when off
    // The disabled notice checked next must be the only line the runner target writes.
    EXPECT_EQ(logs.matching("", sync::kRunnerLogTarget).size(), 1u);
    EXPECT_EQ(logs.matching("sync auto-start is disabled; not starting sync relationships").size(), 1u);
  }
  {
    set_auto_start(true);
    log::TEST_Capture logs;
    // The setting is switched off only after the log shows that the wait has begun, so the first
    // check has seen it on and only a second check after the delay can see it off.
    run(300ms, [&] {
      ASSERT_TRUE(sync::testing::eventually([&] { return !logs.matching("sync auto-start is enabled").empty(); }));
      set_auto_start(false);
    });
    EXPECT_EQ(logs.matching("sync auto-start was disabled during startup delay; not starting sync relationships")
                  .size(),
              1u);
    EXPECT_TRUE(started(logs).empty());
  }
  EXPECT_FALSE(runner->is_running("ra"));
}

TEST_F(AutoStart, OneRefusedStartDoesNotStopTheOthers) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  add(sync::testing::relationship("rb", "b", records::SyncDirection::kPushOnly, dir.path() / "b"));
  set_auto_start(true);
  // "a" comes before "b" in name order, so the refused start is met first, and a running "rb"
  // shows that the loop went on after it.
  ASSERT_TRUE(runner->start_sync("ra").ok());  // started by hand during the wait
  log::TEST_Capture logs;
  run(20ms);
  EXPECT_EQ(logs.matching("failed to start sync for 'a': configuration error: sync already running for relationship ra")
                .size(),
            1u);
  EXPECT_TRUE(runner->is_running("rb"));
  runner->stop_all_syncs();
}

TEST_F(AutoStart, NothingStartsOnceShutdownHasBegun) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  set_auto_start(true);
  // Auto-start is still on, so the attempt is made and the runner itself turns it down; the
  // coroutine reports that as an ordinary failed start.
  runner->begin_shutdown();
  log::TEST_Capture logs;
  run(20ms);
  EXPECT_FALSE(runner->is_running("ra"));
  EXPECT_EQ(logs.matching("failed to start sync for 'a': configuration error: client is shutting down").size(), 1u);
}

}  // namespace
}  // namespace fenndb::app
