// The start-up task: first the https upgrade probe of every plain-http
// connection, then the delayed sync auto-start; and the two one-shot tasks
// that start the state database's flush task and the health pinger.
//
// URL upgrade probe (log target fenndb_client_lib::connections): each
// connection whose base URL is not https gets one GET {base}/system/health
// (10 s, no redirects, no key), one at a time in name order. A 301 or 308 to
// the https form of the same host (and port) rewrites the stored URL with
// https, keeping its path, and empties the connection's cached token, but
// only while the stored URL is still the one probed (an edit made meanwhile
// wins, with a warning). Nothing else changes; no failure stops the probe.
//
// Delayed auto-start (log target fenndb_client_lib::sync::runner): when
// settings.auto_start_sync is on, waits the delay (holding nothing), reads
// the setting again and starts every enabled relationship in name order
// through the runner; a refused start is a warning and the next one follows.
//
// Thread safety: each task runs once, as a coroutine on the runtime; the
// blocking parts (requests, configuration writes, starts) go to the
// blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "client/client_error.h"
#include "client/config_store.h"
#include "client/state_db.h"
#include "remote/health.h"
#include "remote/jwt_cache.h"
#include "sync/runner/runner.h"

namespace fenndb::app {

inline constexpr std::chrono::milliseconds kAutoStartDelay = std::chrono::seconds(60);
inline constexpr const char* kConnectionsLogTarget = "fenndb_client_lib::connections";

// Stores `upgraded` as the url of connection `id` through update_connection
// (updated_at, save, token dropped, its running relationships restarted)
// when its url (as a base URL) is still `probed`. Returns false (and
// changes nothing) when the url was changed meanwhile; NotFound
// "connection not found: {id}" when the connection is gone.
client::ClientResult<bool> store_upgraded_url(const api::AppState& state, std::string_view id,
                                              std::string_view probed, std::string_view upgraded);

// Blocks: the whole probe, one request after another. Uses the state's
// configuration, token cache and runner.
void probe_url_upgrades(const api::AppState& state, std::chrono::milliseconds limit = std::chrono::seconds(10));

boost::asio::awaitable<void> delayed_auto_start(std::shared_ptr<sync::SyncRunner> runner,
                                                std::shared_ptr<client::ConfigStore> config,
                                                std::chrono::milliseconds delay,
                                                boost::asio::any_io_executor blocking);

struct StartupInputs {
  api::AppState state;  // a copy: configuration, token cache and runner
  std::chrono::milliseconds auto_start_delay = kAutoStartDelay;
};

// The probe to its end, then the auto-start.
boost::asio::awaitable<void> run_startup_tasks(StartupInputs in, boost::asio::any_io_executor blocking);

}  // namespace fenndb::app
