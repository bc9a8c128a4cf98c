/*
 * Opens the state database and builds the services of the local API on top of it, wiring them
 * together through shared handles. The database comes first because the identity, the activity log
 * and the replication passes all take it. The runner receives the same configuration, event bus
 * and token cache objects that the state keeps, so a change made through one is seen by the other.
 * Any failure after the database is open leaves through one path that shuts it down.
 */
#include "api/app_state.h"

#include "client/identity.h"
#include "platform/directory_picker.h"
#include "platform/log.h"
#include "platform/launcher.h"
#include "records/utf8.h"
#include "sync/activity.h"
#include "sync/replication_remote.h"

namespace fenndb::api {

std::shared_ptr<Desktop> Desktop::platform() {
  auto d = std::make_shared<Desktop>();
  // The qualified name is needed: inside this member function a plain open_path would find the
  // data member of Desktop, not the free function.
  d->open_path = [](const std::string& path) { return fenndb::open_path(path); };
  d->pick_directory = [] { return pick_directory_dialog(); };
  return d;
}

client::ClientResult<AppState> start_api_server(const std::filesystem::path& config_path,
                                                const std::filesystem::path& db_path) {
  auto db = client::open_state_db(db_path);
  // Nothing is open yet, so this error skips the fail helper.
  if (!db) return db.error();
  auto state_db = std::make_shared<client::StateDb>(std::move(*db));
  // On a later failure the database is closed again before the error goes out.
  auto fail = [&state_db](client::ClientError e) -> client::ClientResult<AppState> {
    (void)client::shutdown_state_db(*state_db);
    return e;
  };

  const auto identity = client::load_or_create_identity(*state_db);
  log::get("fenndb_client_lib::server")
      ->info("client identity: {} ({})", identity.identity.id, identity.identity.name);

  auto config = client::load_config(config_path);
  if (!config) return fail(config.error());

  AppState s;
  s.state_db = state_db;
  s.config = std::move(*config);
  s.http_client = remote::new_app_http_client();
  s.events = client::EventBus::create(client::EventBus::kDefaultCapacity);
  s.jwt_cache = std::make_shared<remote::JwtCache>();
  auto activity = std::make_shared<sync::ActivityLog>(*state_db);
  sync::RunnerServices runner;
  runner.config = s.config;
  runner.activity = activity;
  runner.events = s.events;
  runner.passes =
      std::make_shared<sync::RemoteReplicationPasses>(*state_db, s.http_client, s.jwt_cache, activity, s.events);
  // The runner takes over the services struct, so every field has to be filled in before this
  // line.
  s.sync_runner = std::make_shared<sync::SyncRunner>(std::move(runner));
  s.config_dir = parent_folder(config_path);
  s.data_dir = parent_folder(db_path);
  s.health = std::make_shared<remote::HealthMap>();
  // Reads s.config_dir, so it must follow the line that sets it. A failure here still shuts the
  // database down, although the runner has already been built over it; no relationship has been
  // started by then.
  auto prefs = client::load_preferences(s.config_dir);
  if (!prefs) return fail(prefs.error());
  s.preferences = std::move(*prefs);
  s.update = std::make_shared<update::UpdateState>();
  s.autostart_enabled = std::make_shared<std::atomic<bool>>(false);
  s.autostart_changed = std::make_shared<Notify>();
  s.desktop = Desktop::platform();
  s.started_at = std::chrono::steady_clock::now();
  return s;
}

AppState clone_app_state(const AppState& state) { return state; }

// "/data/state.db" gives "/data", "/" gives "." and a bare "state.db" gives the empty path.
std::filesystem::path parent_folder(const std::filesystem::path& file) {
  // A root or an empty path has no parent.
  if (file.empty() || file == file.root_path()) return ".";
  return file.parent_path();
}

std::string path_text(const std::filesystem::path& path) { return records::to_utf8_lossy(path.native()); }

}  // namespace fenndb::api
