#include "app/shutdown.h"

#include <chrono>

#include "platform/log.h"

namespace fenndb::app {

void stop_step(sync::SyncRunner& runner) {
  runner.begin_shutdown();
  runner.stop_all_syncs();
}

void database_step(const client::StateDb& db) {
  auto logger = log::get(kAppLogTarget);
  logger->info("shutting down local state database...");
  if (auto done = client::shutdown_state_db(db); !done.ok()) {
    logger->error("state database shutdown failed: {}", done.error().display());
  }
}

namespace {

// The other listener handles the same signal on another thread; a bounded
// wait for it, so a lost signal never holds the exit.
constexpr std::chrono::seconds kOtherListenerWait{1};

void after_every_interrupt_line(const ShutdownHandles& h) {
  if (h.server_interrupt) (void)h.server_interrupt->latch().wait_for(kOtherListenerWait);
}

// The steps after the line: the server stops (on its own cause, or on
// `server_stop`) while the runners stop; the database goes last, so no
// request reaches it closed.
void run_steps(const ShutdownHandles& h) {
  if (h.server_stop) h.server_stop->fire();
  stop_step(*h.runner);
  if (h.server_stopped && !h.server_stopped->wait_for(kServerStopWait)) {
    log::get(kAppLogTarget)->warn("local API server did not stop in time; shutting the database down anyway");
  }
  database_step(h.db);
  h.done->fire();
}

void run_sequence(const ShutdownHandles& h) {
  log::get(kAppLogTarget)->info("stopping all sync runners...");
  run_steps(h);
}

}  // namespace

void wait_headless_shutdown(const ShutdownHandles& h) {
  if (wait_shutdown_cause(h.interrupt, h.api) == ShutdownCause::kApi) {
    log::get(kAppLogTarget)->info("API shutdown received \u2014 exiting headless mode");
  } else {
    after_every_interrupt_line(h);
  }
  run_sequence(h);
}

void watch_shutdown(const ShutdownHandles& h) {
  if (wait_shutdown_cause(h.interrupt, h.api) == ShutdownCause::kApi) {
    log::get(kAppLogTarget)->info("API shutdown received \u2014 exiting desktop application");
  } else {
    after_every_interrupt_line(h);
    log::get(kAppLogTarget)->info("received OS signal \u2014 exiting desktop application");
  }
  run_sequence(h);
}

void shutdown_from_tray(const ShutdownHandles& h) { run_steps(h); }

void shutdown_after_exit(const ShutdownHandles& h) { run_sequence(h); }

}  // namespace fenndb::app
