/*
 * Runs the client's background work after start: it probes the stored connections for a redirect
 * to https and saves the upgraded URLs, then starts the sync runners after a delay.
 * run_startup_tasks awaits the two in that order, so the delay begins only once the probe round
 * has ended. Probing and starting syncs are handed to the blocking executor, while the delay
 * itself is a timer that holds no thread. Failures to list, probe, store or read settings are
 * logged rather than returned to the caller.
 */
#include "app/startup_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "api/blocking.h"
#include "api/connection_update.h"
#include "platform/log.h"
#include "remote/connections.h"
#include "remote/url.h"
#include "sync/retry.h"

namespace fenndb::app {

namespace asio = boost::asio;
using client::ClientError;

namespace {
// Named: GCC 12 may destroy a temporary inside a co_await expression twice.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// "60s"; a delay below one second (tests) as "150ms".
std::string delay_text(std::chrono::milliseconds delay) {
  // 60000 ms gives "60s", but 1500 ms gives "1500ms", since only whole seconds are shortened; zero
  // gives "0s".
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}
}  // namespace

using client::ClientResult;

// Has three outcomes: true when the new URL was stored, false when the connection no longer has
// the probed URL, and an error when it is gone or the config cannot be read or updated. The stored
// URL is normalized before the comparison, so `probed` must be in normalized form too.
ClientResult<bool> store_upgraded_url(const api::AppState& state, std::string_view id, std::string_view probed,
                                      std::string_view upgraded) {
  auto snapshot = FENNDB_TRY(client::config_snapshot(*state.config));
  auto it = std::find_if(snapshot.connections.begin(), snapshot.connections.end(),
                         [&](const auto& c) { return c.id == id; });
  if (it == snapshot.connections.end()) return ClientError::not_found(fmt::format("connection not found: {}", id));
  // The user may have edited the connection while its probe was waiting.
  if (remote::normalize_base_url(it->url) != probed) return false;
  records::UpdateConnectionRequest request;
  request.url = std::string(upgraded);
  FENNDB_TRY(api::update_connection(state, id, request));
  return true;
}

void probe_url_upgrades(const api::AppState& state, std::chrono::milliseconds limit) {
  auto logger = log::get(kConnectionsLogTarget);
  auto listed = remote::list_connections(remote::config_source(state.config));
  if (!listed.ok()) {
    logger->warn("URL upgrade probe: failed to list connections: {}", listed.error().display());
    return;
  }
  using Kind = remote::HttpsProbe::Kind;
  for (const auto& conn : *listed) {
    remote::HttpsProbe probe;
    try {
      probe = remote::probe_https_redirect(conn, limit);
    } catch (const std::exception& e) {
      logger->warn("URL upgrade probe: failed to build HTTP client: {}", e.what());
      // Ends the whole round, unlike the outcomes below, which skip just one connection.
      return;
    }
    // The `continue` cases go on to the next connection; only kUpgrade breaks out of the switch
    // and reaches the store step.
    switch (probe.kind) {
      case Kind::kSkipped:
      case Kind::kIgnored:
        continue;
      case Kind::kOffline:
        logger->debug("URL upgrade probe: '{}' probe failed (likely offline): {}", conn.name, probe.detail);
        continue;
      case Kind::kUnparseable:
        logger->warn("URL upgrade probe: '{}' redirect to unparseable Location '{}'", conn.name, probe.location);
        continue;
      case Kind::kNotUpgrade:
        logger->warn(
            "URL upgrade probe: '{}' redirected from {} to {} (not a same-host http\u2192https upgrade); leaving "
            "connection URL unchanged",
            conn.name, probe.base + "/system/health", probe.target);
        continue;
      case Kind::kUpgrade:
        break;
    }
    logger->info("URL upgrade probe: upgrading '{}' from {} to {} (engine returned {})", conn.name, probe.base,
                 probe.upgraded, probe.status);
    // Passes the URL that was probed, not only the new one, so an edit made since the listing is
    // noticed and kept.
    auto stored = store_upgraded_url(state, conn.id, probe.base, probe.upgraded);
    if (!stored.ok()) {
      logger->warn("URL upgrade probe: failed to persist upgrade for '{}': {}", conn.name, stored.error().display());
      continue;
    }
    if (!*stored) {
      logger->warn("URL upgrade probe: '{}' was changed while it was probed; leaving connection URL unchanged",
                   conn.name);
    }
  }
}

asio::awaitable<void> delayed_auto_start(std::shared_ptr<sync::SyncRunner> runner,
                                         std::shared_ptr<client::ConfigStore> config,
                                         std::chrono::milliseconds delay, asio::any_io_executor blocking) {
  auto logger = log::get(sync::kRunnerLogTarget);
  bool on = false;
  // A failed read leaves `on` false, so syncs are not started on an unknown setting.
  if (auto snap = client::config_snapshot(*config); snap.ok()) {
    on = snap->settings.auto_start_sync;
  } else {
    logger->warn("failed to read sync auto-start setting: {}", snap.error().display());
  }
  if (!on) {
    logger->info("sync auto-start is disabled; not starting sync relationships");
    co_return;
  }
  logger->info("sync auto-start is enabled; waiting {} before starting enabled sync relationships",
               delay_text(delay));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  // The tuple form returns a timer error as a value instead of throwing it; a cancelled wait then
  // ends the task without starting syncs.
  auto [ec] = co_await timer.async_wait(kTuple);
  if (ec) co_return;
  // Read afresh because the user may switch the setting off during the delay. Switching it on in
  // that time has no effect here: with the first read off, the task has already ended.
  auto again = client::config_snapshot(*config);
  if (!again.ok()) {
    logger->warn("failed to read sync auto-start setting after delay: {}", again.error().display());
    co_return;
  }
  if (!again->settings.auto_start_sync) {
    logger->info("sync auto-start was disabled during startup delay; not starting sync relationships");
    co_return;
  }
  // Named, not a temporary in the co_await expression (GCC 12 may destroy
  // such a temporary twice).
  auto work = [runner] {
    runner->start_all_syncs();
    return true;
  };
  // The closure holds its own reference to the runner, so the runner stays alive while the pool
  // works on it.
  co_await api::run_blocking(blocking, std::move(work));
}

asio::awaitable<void> run_startup_tasks(StartupInputs in, asio::any_io_executor blocking) {
  // Copies the state into the closure, so the probe does not depend on the coroutine's own `in`.
  auto work = [state = in.state] {
    probe_url_upgrades(state);
    return true;
  };
  co_await api::run_blocking(blocking, std::move(work));
  co_await delayed_auto_start(in.state.sync_runner, in.state.config, in.auto_start_delay, blocking);
}

}  // namespace fenndb::app
