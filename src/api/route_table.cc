#include "api/route_table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes/conflicts.h"
#include "api/routes/connections.h"
#include "api/routes/events.h"
#include "api/routes/files_browse.h"
#include "api/routes/files_content.h"
#include "api/routes/files_open.h"
#include "api/routes/files_write.h"
#include "api/routes/preferences.h"
#include "api/routes/remote_browse.h"
#include "api/routes/settings.h"
#include "api/routes/shares.h"
#include "api/routes/status.h"
#include "api/routes/sync.h"
#include "api/routes/sync_control.h"
#include "api/routes/sync_file_events.h"
#include "api/routes/sync_runner.h"
#include "api/routes/system.h"
#include "api/routes/update.h"
#include "api/routes/versions.h"

namespace fenndb::api {
namespace {

using Route = boost::asio::awaitable<Response> (*)(AppState, Request&);

Handler bind(const AppState& state, Route route) {
  return [state, route](Request& request) { return route(clone_app_state(state), request); };
}

Handler not_built(http::verb method, std::string_view pattern) {
  return [method, p = std::string(pattern)](Request&) -> boost::asio::awaitable<Response> {
    co_return not_built_response(method, p);
  };
}

}  // namespace

Response not_built_response(http::verb method, std::string_view pattern) {
  nlohmann::json j = nlohmann::json::object();
  j["category"] = "not_implemented";
  j["error"] = fmt::format("not implemented: {} {}{}", std::string(http::to_string(method)), kApiPrefix, pattern);
  return json_response(j.dump(), http::status::not_implemented);
}

Router build_api_router(AppState state) {
  using http::verb;
  Router r;
  [[maybe_unused]] auto todo = [&r](verb m, std::string_view p) { r.add(m, p, not_built(m, p)); };
  auto row = [&r, &state](verb m, std::string_view p, Route route) { r.add(m, p, bind(state, route)); };

  // status
  row(verb::get, "/status", routes::status_route);
  // connections and their health
  row(verb::get, "/connections", routes::list_connections_route);
  row(verb::post, "/connections", routes::create_connection_route);
  row(verb::get, "/connections/{id}", routes::get_connection_route);
  row(verb::delete_, "/connections/{id}", routes::delete_connection_route);
  row(verb::post, "/connections/{id}/test", routes::test_connection_route);
  row(verb::get, "/health/connections", routes::connection_health_route);
  row(verb::patch, "/connections/{id}", routes::update_connection_route);
  row(verb::get, "/connections/{id}/browse", routes::browse_connection_route);
  row(verb::get, "/connections/{id}/portal-url", routes::portal_url_route);
  row(verb::get, "/connections/{id}/proxy/{*path}", routes::proxy_route);
  // sync relationships and their control
  row(verb::get, "/sync", routes::list_sync_relationships);
  row(verb::post, "/sync", routes::create_sync_relationship);
  row(verb::get, "/sync/{id}", routes::get_sync_relationship);
  row(verb::delete_, "/sync/{id}", routes::delete_sync_relationship);
  row(verb::post, "/sync/{id}/enable", routes::enable_sync_relationship);
  row(verb::post, "/sync/{id}/disable", routes::disable_sync_relationship);
  row(verb::get, "/sync/{id}/activity", routes::get_sync_activity);
  row(verb::post, "/sync/{id}/start", routes::start_relationship_sync);
  row(verb::post, "/sync/{id}/stop", routes::stop_relationship_sync);
  row(verb::patch, "/sync/{id}", routes::update_sync_relationship);
  row(verb::post, "/sync/{id}/trigger", routes::trigger_relationship_sync);
  row(verb::post, "/sync/{id}/force-resync", routes::force_resync_relationship);
  row(verb::get, "/sync/{id}/file-events", routes::file_events_route);
  row(verb::get, "/sync/runner/status", routes::runner_status);
  row(verb::post, "/sync/pause-all", routes::pause_all);
  row(verb::post, "/sync/resume-all", routes::resume_all);
  // conflicts
  row(verb::get, "/conflicts", routes::list_conflicts_route);
  row(verb::post, "/conflicts/resolve", routes::resolve_conflict_route);
  row(verb::post, "/conflicts/dismiss", routes::dismiss_conflict_route);
  row(verb::post, "/conflicts/dismiss-all", routes::dismiss_all_conflicts_route);
  // file browser
  row(verb::get, "/browse/{relationship_id}", routes::browse_route);
  row(verb::get, "/browse/{relationship_id}/{*path}", routes::browse_route);
  row(verb::post, "/search/{relationship_id}", routes::search_route);
  row(verb::get, "/browse/{relationship_id}/deleted", routes::deleted_entries);
  // files of a relationship
  row(verb::get, "/files/{relationship_id}/{*path}", routes::file_content_route);
  row(verb::put, "/files/{relationship_id}/{*path}", routes::upload_file_route);
  row(verb::delete_, "/files/{relationship_id}/{*path}", routes::delete_file_route);
  row(verb::post, "/files/{relationship_id}/open", routes::open_locally_route);
  row(verb::post, "/files/{relationship_id}/rename", routes::rename_file_route);
  row(verb::post, "/files/{relationship_id}/restore", routes::restore_file);
  row(verb::post, "/files/{relationship_id}/copy", routes::copy_files);
  row(verb::post, "/files/{relationship_id}/symlink", routes::create_symlink);
  // Only POST is theirs: other methods of these paths reach the file routes,
  // so root files named like them can be read, written and deleted.
  for (std::string_view action : {"open", "rename", "restore", "copy", "symlink"})
    r.fall_through(fmt::format("/files/{{relationship_id}}/{}", action));
  // versions and snapshots
  row(verb::get, "/versions/{relationship_id}/history/{*path}", routes::version_history);
  row(verb::get, "/snapshots/{relationship_id}", routes::list_snapshots);
  row(verb::post, "/snapshots/{relationship_id}", routes::create_snapshot);
  row(verb::post, "/snapshots/{relationship_id}/{snapshot_id}/restore", routes::restore_from_snapshot);
  // shares
  row(verb::get, "/shares/{relationship_id}", routes::list_shares);
  row(verb::post, "/shares/{relationship_id}", routes::create_share);
  row(verb::delete_, "/shares/{relationship_id}", routes::remove_share);
  row(verb::get, "/shares/{relationship_id}/users", routes::list_share_users);
  row(verb::get, "/shares/{relationship_id}/groups", routes::list_share_groups);
  row(verb::post, "/shares/{relationship_id}/link", routes::create_share_link);
  row(verb::get, "/shares/{relationship_id}/links", routes::list_share_links);
  row(verb::delete_, "/shares/{relationship_id}/links/{key_id}", routes::revoke_share_link);
  // settings and preferences
  row(verb::get, "/settings", routes::get_settings);
  row(verb::patch, "/settings", routes::patch_settings);
  row(verb::get, "/preferences", routes::get_preferences);
  row(verb::patch, "/preferences", routes::patch_preferences);
  // self-update
  row(verb::get, "/update/status", routes::update_status_route);
  row(verb::post, "/update/check", routes::update_check_route);
  row(verb::post, "/update/apply", routes::update_apply_route);
  // system
  row(verb::post, "/open-folder", routes::open_folder);
  row(verb::post, "/pick-directory", routes::pick_directory);
  row(verb::post, "/shutdown", routes::shutdown_route);
  // event stream
  row(verb::get, "/events", routes::events_route);

  Router api;
  api.nest(kApiPrefix, std::move(r));
  return api;
}

}  // namespace fenndb::api
