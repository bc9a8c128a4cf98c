// AppState: the shared application state every route handler and background
// task receives. Nearly every member is a shared handle, so a copy
// (clone_app_state) is cheap and sees the same services; the two folder paths
// and `started_at` are copied.
//
// Built once by start_api_server; afterwards only `api_shutdown` is set, once,
// by the shell before the router is built. What changes later lives behind
// the handles, under their own locks (or atomically).
//
// Thread safety: read-only after construction; copies may be used from any
// thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/notify.h"
#include "api/sse.h"
#include "client/client_error.h"
#include "client/config_store.h"
#include "client/event_bus.h"
#include "client/preferences_store.h"
#include "client/state_db.h"
#include "platform/result.h"
#include "remote/health.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "sync/runner/runner.h"
#include "update/update_state.h"

namespace fenndb::api {

// The desktop seam of the system routes: how a folder is shown in the file
// manager and how the folder chooser runs. The default is the platform's;
// tests put in their own.
struct Desktop {
  std::function<Result<void, std::string>(const std::string& path)> open_path;
  std::function<Result<std::optional<std::string>, std::string>()> pick_directory;
  static std::shared_ptr<Desktop> platform();
};

struct AppState {
  std::shared_ptr<client::StateDb> state_db;
  std::shared_ptr<client::ConfigStore> config;
  // The registry of running relationships; it starts none by itself.
  std::shared_ptr<sync::SyncRunner> sync_runner;
  // The one client for every request to a server (30 s per request).
  std::shared_ptr<remote::HttpClient> http_client;
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<client::EventBus> events;
  std::shared_ptr<remote::HealthMap> health;
  std::shared_ptr<client::PreferencesStore> preferences;
  std::shared_ptr<remote::JwtCache> jwt_cache;
  std::shared_ptr<std::atomic<bool>> autostart_enabled;
  std::shared_ptr<Notify> autostart_changed;
  // The update status, with the flags of a running apply and of shutdown.
  std::shared_ptr<update::UpdateState> update;
  // Absent until the shell installs it; the shutdown route wakes it.
  std::shared_ptr<Notify> api_shutdown;
  std::shared_ptr<Desktop> desktop;
  // Quiet time after which an event stream sends its keep-alive comment.
  std::chrono::milliseconds stream_keepalive = kSseKeepAlive;
};

// Builds the state, in this order: the state database (open_state_db), the
// client identity (logged "client identity: {id} ({name})", not kept), the
// configuration (load_config), the shared HTTP client, the event bus
// (capacity 256, nobody subscribed), the empty token cache, the sync runner
// (over the database, configuration, HTTP client, bus and token cache), the
// two folders,
// the empty health map (parents of the two paths), the preferences
// from config_dir, the update status (initial_update_status), the
// start-at-login flag (false) and its notification, and last `started_at`. `api_shutdown` is left absent. The first error is
// returned as it came; the database opened before it is shut down again.
client::ClientResult<AppState> start_api_server(const std::filesystem::path& config_path,
                                                const std::filesystem::path& db_path);

AppState clone_app_state(const AppState& state);

// The parent folder of `file`: "." when it has none; for a bare file name the
// parent is the empty path, and that is the folder.
std::filesystem::path parent_folder(const std::filesystem::path& file);

// A folder path as text, every invalid part replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace fenndb::api
