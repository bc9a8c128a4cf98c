// Starting the client (the `start` command, or no command at all): logging,
// the update housekeeping (update/relauncher.h), the single-instance lock,
// the shared state, the router, the runtime and its tasks (start-up task,
// health pinger, update check, state database flush task, local API
// server), then the headless wait or the desktop shell, and the exit
// status.
//
// Exit statuses: 0 after a shutdown sequence; 1 after an error, written to
// `err` as "Error: {}" (lock file, "failed to initialize: {}", "failed to
// bind to {}: {}"), or after a failed takeover (its own lines only); 101
// when desktop mode cannot run: "Error: running the desktop application
// failed", then the reason under "Caused by:" (no display, no desktop in
// this build, no window or tray). The display is opened before the lock, so
// such a start never takes over a running instance.
//
// The engine's shutdown waits FENNDB_SHUTDOWN_OPERATION_WAIT_SECS, 10 s when
// that is unset. SIGPIPE is ignored (a peer gone mid-write is an error
// result, not the end of the process).
//
// Thread safety: run_client runs once per process, on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop_shell.h"
#include "app/startup_tasks.h"
#include "cli/cli.h"

namespace fenndb::app {

inline constexpr const char* kShutdownWaitEnv = "FENNDB_SHUTDOWN_OPERATION_WAIT_SECS";
inline constexpr const char* kClientShutdownWait = "10";
inline constexpr int kDesktopFailedStatus = 101;

struct StartOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 9400;
  bool headless = false;
  bool start_minimized = false;
  std::filesystem::path config_path;
  std::filesystem::path db_path;
};

// `start`'s options (its config and database already carry the parser's
// environment fallbacks), or the defaults when no command was given; the
// paths fall back to the data folder's files.
StartOptions resolve_start_options(const std::optional<cli::StartCommand>& start);

struct ClientHooks {
  std::function<std::unique_ptr<DesktopShell>()> desktop = no_desktop_shell;
  std::chrono::milliseconds auto_start_delay = kAutoStartDelay;
};

int run_client(const StartOptions& options, std::ostream& err, const ClientHooks& hooks = {});

}  // namespace fenndb::app
