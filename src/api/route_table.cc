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
#include "api/routes/status.h"
#include "api/routes/system.h"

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
  auto todo = [&r](verb m, std::string_view p) { r.add(m, p, not_built(m, p)); };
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
  todo(verb::get, "/sync");
  todo(verb::post, "/sync");
  todo(verb::get, "/sync/{id}");
  todo(verb::delete_, "/sync/{id}");
  todo(verb::post, "/sync/{id}/enable");
  todo(verb::post, "/sync/{id}/disable");
  todo(verb::get, "/sync/{id}/activity");
  todo(verb::post, "/sync/{id}/start");
  todo(verb::post, "/sync/{id}/stop");
  todo(verb::patch, "/sync/{id}");
  todo(verb::post, "/sync/{id}/trigger");
  todo(verb::post, "/sync/{id}/force-resync");
  todo(verb::get, "/sync/{id}/file-events");
  todo(verb::get, "/sync/runner/status");
  todo(verb::post, "/sync/pause-all");
  todo(verb::post, "/sync/resume-all");
  // conflicts
  row(verb::get, "/conflicts", routes::list_conflicts_route);
  row(verb::post, "/conflicts/resolve", routes::resolve_conflict_route);
  row(verb::post, "/conflicts/dismiss", routes::dismiss_conflict_route);
  row(verb::post, "/conflicts/dismiss-all", routes::dismiss_all_conflicts_route);
  // file browser
  row(verb::get, "/browse/{relationship_id}", routes::browse_route);
  row(verb::get, "/browse/{relationship_id}/{*path}", routes::browse_route);
  row(verb::post, "/search/{relationship_id}", routes::search_route);
  todo(verb::get, "/browse/{relationship_id}/deleted");
  // files of a relationship
  row(verb::get, "/files/{relationship_id}/{*path}", routes::file_content_route);
  row(verb::put, "/files/{relationship_id}/{*path}", routes::upload_file_route);
  row(verb::delete_, "/files/{relationship_id}/{*path}", routes::delete_file_route);
  row(verb::post, "/files/{relationship_id}/open", routes::open_locally_route);
  row(verb::post, "/files/{relationship_id}/rename", routes::rename_file_route);
  todo(verb::post, "/files/{relationship_id}/restore");
  todo(verb::post, "/files/{relationship_id}/copy");
  todo(verb::post, "/files/{relationship_id}/symlink");
  // Only POST is theirs: other methods of these paths reach the file routes,
  // so root files named like them can be read, written and deleted.
  for (std::string_view action : {"open", "rename", "restore", "copy", "symlink"})
    r.fall_through(fmt::format("/files/{{relationship_id}}/{}", action));
  // versions and snapshots
  todo(verb::get, "/versions/{relationship_id}/history/{*path}");
  todo(verb::get, "/snapshots/{relationship_id}");
  todo(verb::post, "/snapshots/{relationship_id}");
  todo(verb::post, "/snapshots/{relationship_id}/{snapshot_id}/restore");
  // shares
  todo(verb::get, "/shares/{relationship_id}");
  todo(verb::post, "/shares/{relationship_id}");
  todo(verb::delete_, "/shares/{relationship_id}");
  todo(verb::get, "/shares/{relationship_id}/users");
  todo(verb::get, "/shares/{relationship_id}/groups");
  todo(verb::post, "/shares/{relationship_id}/link");
  todo(verb::get, "/shares/{relationship_id}/links");
  todo(verb::delete_, "/shares/{relationship_id}/links/{key_id}");
  // settings and preferences
  row(verb::get, "/settings", routes::get_settings);
  row(verb::patch, "/settings", routes::patch_settings);
  row(verb::get, "/preferences", routes::get_preferences);
  row(verb::patch, "/preferences", routes::patch_preferences);
  // self-update
  todo(verb::get, "/update/status");
  todo(verb::post, "/update/check");
  todo(verb::post, "/update/apply");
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
