/*
 * Answers with the program's uptime, version, folders and stored identity. The route takes the
 * identity from the cache when it can and goes to the blocking pool only when there is a database
 * but no cached identity; the text and the uptime come from functions that depend on their
 * arguments alone.
 */
#include "api/routes/status.h"

#include <nlohmann/json.hpp>

#include "api/blocking.h"
#include "client/identity.h"
#include "records/update_records.h"

namespace fenndb::api::routes {

std::string status_json(uint64_t uptime_seconds, const records::ClientIdentity* identity,
                        std::string_view config_dir, std::string_view data_dir) {
  // The ordered type keeps insertion order, so the order of these assignments is the order of the
  // keys.
  nlohmann::ordered_json j;
  j["status"] = "running";
  j["version"] = std::string(records::kCurrentVersion);
  j["uptime"] = uptime_seconds;
  j["client_id"] = identity ? nlohmann::ordered_json(identity->id) : nlohmann::ordered_json(nullptr);
  j["client_name"] = identity ? nlohmann::ordered_json(identity->name) : nlohmann::ordered_json(nullptr);
  j["config_dir"] = std::string(config_dir);
  j["data_dir"] = std::string(data_dir);
  // Bytes that are not UTF-8, as a folder name may hold, are replaced instead of making dump
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

uint64_t uptime_seconds(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  // Clamped before the cast: -5 would otherwise become 18446744073709551611.
  return static_cast<uint64_t>(std::max<int64_t>(0, whole));
}

boost::asio::awaitable<Response> status_route(AppState state, Request& request) {
  const uint64_t uptime = uptime_seconds(state.started_at, std::chrono::steady_clock::now());
  std::optional<records::ClientIdentity> identity;
  // Nothing written since the identity was last read: no engine call, and
  // no hop to the blocking pool.
  if (state.state_db) identity = client::cached_identity(*state.state_db);
  if (state.state_db && !identity) {
    auto db = state.state_db;
    auto work = [db] { return client::load_or_create_identity(*db); };
    const client::IdentityResult r = co_await run_blocking(request.blocking, std::move(work));
    if (r.stored) identity = r.identity;
  }
  co_return json_response(status_json(uptime, identity ? &*identity : nullptr, path_text(state.config_dir),
                                      path_text(state.data_dir)));
}

}  // namespace fenndb::api::routes
