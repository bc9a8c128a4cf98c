/*
 * Handles reads and changes of the server connections kept in the shared client configuration.
 * Most handlers copy what they need from the request, run the work through run_blocking() and pass
 * its result to answer_or_error(). Create goes through client::update_config(), while delete takes
 * the write lock itself because it must count users, erase and save as one step. The health route
 * answers directly from the recorded snapshot.
 */
#include "api/routes/connections.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/connection_update.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "client/identity.h"
#include "platform/log.h"
#include "records/api_requests.h"
#include "records/api_responses.h"
#include "remote/connections.h"
#include "remote/url.h"

namespace fenndb::api::routes {
namespace {

using client::ClientError;
using client::ClientResult;

std::shared_ptr<spdlog::logger> connections_log() { return log::get("fenndb_client_lib::connections"); }

// The given status is used for success only; an error brings its own, so a failed create does not
// answer 201.
Response answer_or_error(ClientResult<std::string> answer, http::status status = http::status::ok) {
  if (!answer) return client_error_response(std::move(answer).error());
  return json_response(std::move(*answer), status);
}

records::RemoteConnection new_connection(const records::CreateConnectionRequest& req) {
  records::RemoteConnection c;
  c.id = client::new_uuid_v4();
  c.name = req.name;
  // The URL is stored in the form normalize_base_url() gives, so the answer may differ from the
  // text sent.
  c.url = remote::normalize_base_url(req.url);
  c.auth_type = req.auth_type;
  c.api_key = req.api_key;
  c.share_base_url = req.share_base_url;
  c.created_at = records::Timestamp::now();
  // Copied rather than read from the clock again, so both times are equal on a new connection.
  c.updated_at = c.created_at;
  return c;
}

// Removes every connection with the id unless relationships still use it;
// config.yaml is written in every case.
ClientResult<void> delete_connection(const AppState& state, const std::string& id) {
  size_t users = 0;
  bool removed = false;
  ClientResult<void> saved;
  {
    // The count, the removal and the save share one lock, so another writer cannot add a
    // relationship between the check and the removal. The block releases the lock before the
    // answer is chosen.
    auto guard = state.config->lock_for_write();
    auto& config = guard.config;
    users = static_cast<size_t>(std::count_if(config.relationships.begin(), config.relationships.end(),
                                              [&](const auto& r) { return r.remote_connection_id == id; }));
    if (users == 0) {
      removed = std::erase_if(config.connections, [&](const auto& c) { return c.id == id; }) > 0;
      // The cached token goes with the connection; the cache may be absent, hence the test.
      if (removed && state.jwt_cache) state.jwt_cache->forget(id);
    }
    saved = client::save_config(*state.config, config);
  }
  // A failed save comes first: it is the answer even when the connection is in use or unknown.
  if (!saved) return saved.error();
  if (users > 0)
    return ClientError::bad_request(
        fmt::format("connection cannot be deleted while sync relationships are still configured against it ({} "
                    "configured); delete those syncs first",
                    users));
  if (!removed) return ClientError::not_found(fmt::format("connection not found: {}", id));
  connections_log()->info("deleted connection {}", id);
  return {};
}

}  // namespace

boost::asio::awaitable<Response> list_connections_route(AppState state, Request& request) {
  auto work = [state]() -> ClientResult<std::string> {
    auto list = remote::list_connections(remote::config_source(state.config));
    if (!list) return list.error();
    return records::connection_list_to_json(*list);
  };
  co_return answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

boost::asio::awaitable<Response> get_connection_route(AppState state, Request& request) {
  auto work = [state, id = std::string(request.param("id"))]() -> ClientResult<std::string> {
    auto found = remote::get_connection(remote::config_source(state.config), id);
    // There are two levels: an error means that the lookup failed, an empty value that no
    // connection has the id.
    if (!found) return found.error();
    if (!*found) return ClientError::not_found(fmt::format("connection not found: {}", id));
    return records::connection_to_json(**found);
  };
  co_return answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

boost::asio::awaitable<Response> create_connection_route(AppState state, Request& request) {
  auto body = read_json_body<records::CreateConnectionRequest>(request);
  if (!body) co_return std::move(body).error();
  if (auto scheme = check_connection_url_scheme(body->url); !scheme) co_return client_error_response(scheme.error());
  // The connection, with its id and times, is made here, before the work is handed over. The
  // closure is not mutable, so push_back copies conn, and the log line and the answer can still
  // use it.
  auto work = [state, conn = new_connection(*body)]() -> ClientResult<std::string> {
    auto saved = client::update_config(*state.config, [&](records::ClientConfig& c) -> ClientResult<void> {
      c.connections.push_back(conn);
      return {};
    });
    if (!saved) return saved.error();
    connections_log()->info("created connection '{}' ({})", conn.name, conn.id);
    return records::connection_to_json(conn);
  };
  co_return answer_or_error(co_await run_blocking(request.blocking, std::move(work)), http::status::created);
}

boost::asio::awaitable<Response> update_connection_route(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto body = read_json_body<records::UpdateConnectionRequest>(request);
  if (!body) co_return std::move(body).error();
  auto work = [state, id, req = std::move(*body)]() -> ClientResult<std::string> {
    auto updated = update_connection(state, id, req);
    if (!updated) return updated.error();
    return records::connection_to_json(*updated);
  };
  co_return answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

boost::asio::awaitable<Response> delete_connection_route(AppState state, Request& request) {
  auto work = [state, id = std::string(request.param("id"))] { return delete_connection(state, id); };
  auto deleted = co_await run_blocking(request.blocking, std::move(work));
  // Success has no body to send, so this handler bypasses answer_or_error().
  if (!deleted) co_return client_error_response(std::move(deleted).error());
  co_return empty_response(http::status::no_content);
}

boost::asio::awaitable<Response> test_connection_route(AppState state, Request& request) {
  auto work = [state, id = std::string(request.param("id"))]() -> ClientResult<std::string> {
    auto result = remote::test_connection(remote::config_source(state.config), id);
    if (!result) return result.error();
    return records::connection_test_result_to_json(*result);
  };
  // The test is a network call, so it goes to waiting_pool() where the other routes use
  // request.blocking.
  co_return answer_or_error(co_await run_blocking(request.waiting_pool(), std::move(work)));
}

// Runs in the coroutine itself, without run_blocking(): it reads what was recorded earlier and
// starts no test.
boost::asio::awaitable<Response> connection_health_route(AppState state, Request&) {
  co_return json_response(records::health_list_to_json(state.health->snapshot()));
}

}  // namespace fenndb::api::routes
