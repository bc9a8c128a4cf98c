// The shutdown sequences of a running client. Each stops the sync runners
// first (new starts refused from then on; each running loop gets at most
// 5 s) and shuts the state database down second; the waiting ones also let
// the local API server finish its graceful stop in between, so no request
// touches the database after it is closed. None fails: a database that does
// not shut down cleanly is logged and the exit status stays 0.
//
// Log lines (target fenndb_client): "API shutdown received — exiting
// headless mode" (headless, after the API request), "stopping all sync
// runners...", then the runner's per-relationship lines, "shutting down
// local state database...", and on failure "state database shutdown failed:
// {}".
//
// Thread safety: the sequences block; a later sequence after an earlier one
// does no harm (nothing left to stop, the database already down).
#pragma once

#include <chrono>
#include <memory>

#include "app/shutdown_signal.h"
#include "client/state_db.h"
#include "sync/runner/runner.h"

namespace fenndb::app {

// How long a waiting sequence waits for the server's graceful stop (which
// gives requests 5 s) before it goes on to the database anyway.
inline constexpr std::chrono::milliseconds kServerStopWait = std::chrono::seconds(10);

void stop_step(sync::SyncRunner& runner);
void database_step(const client::StateDb& db);

struct ShutdownHandles {
  std::shared_ptr<InterruptWait> interrupt;  // this sequence's own listener
  std::shared_ptr<ShutdownLatch> api;        // the API's shutdown request
  std::shared_ptr<ShutdownLatch> server_stopped;
  std::shared_ptr<sync::SyncRunner> runner;
  client::StateDb db;
  // The server's own interrupt listener: every listener gets every signal,
  // and its line comes before the sequence starts.
  std::shared_ptr<InterruptWait> server_interrupt = nullptr;
  // Stops the local API server alone (and abandons the update check); the
  // waiting sequences do not wait on it, so firing it starts no second
  // sequence. Used by the tray's Quit and the after-exit sequence.
  std::shared_ptr<ShutdownLatch> server_stop = nullptr;
  // Fired once a sequence has run to its end.
  std::shared_ptr<ShutdownLatch> done = std::make_shared<ShutdownLatch>();
};

// Headless: blocks until an interrupt or the API request, then runs the
// sequence.
void wait_headless_shutdown(const ShutdownHandles& h);

// Desktop: the same wait and sequence with the desktop lines; the caller
// then asks the shell to exit with status 0.
void watch_shutdown(const ShutdownHandles& h);

// The tray's Quit: the stop step and the server's stop together, then the
// database step once the server has stopped (at most kServerStopWait). No
// line of its own: the tray logs the request.
void shutdown_from_tray(const ShutdownHandles& h);

// After the desktop event loop has returned without a sequence: "stopping
// all sync runners...", then as shutdown_from_tray.
void shutdown_after_exit(const ShutdownHandles& h);

}  // namespace fenndb::app
