/*
 * Answers three requests that need a connection's server: a folder listing, a portal link and a
 * plain proxied GET. Each route copies its parameters into a work item for the waiting pool, where
 * a remote client is built for the connection id and asked once. The helpers return a
 * ClientResult, and the routes turn it into a response only after the pool work has ended.
 */
#include "api/routes/remote_browse.h"

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "records/api_requests.h"
#include "records/api_responses.h"
#include "remote/connections.h"
#include "remote/remote_client.h"
#include "remote/url.h"

namespace fenndb::api::routes {
namespace {

using client::ClientError;
using client::ClientResult;

// The entry_type value that browse keeps as a folder; entries of other types are dropped from the
// listing.
constexpr uint8_t kDirectoryEntry = 3;

// The remote client of connection `id`, over the shared HTTP client and the
// connection's token slot. Blocks (configuration snapshot).
ClientResult<remote::RemoteClient> connection_client(const AppState& state, const std::string& id) {
  // The result has two layers: the outer one fails when the lookup itself fails, the inner one is
  // empty when no connection has this id. Only the second becomes a 404.
  auto found = remote::get_connection(remote::config_source(state.config), id);
  if (!found) return found.error();
  if (!*found) return ClientError::not_found(fmt::format("connection not found: {}", id));
  return remote::RemoteClient(**found, state.http_client, state.jwt_cache->slot(id));
}

// Lists the names of the sub-folders, in the order the server gave them, together with the folder
// that records::browse_folder derives from the same optional path.
ClientResult<std::string> browse(const AppState& state, const std::string& id, std::optional<std::string> path) {
  auto client = connection_client(state, id);
  if (!client) return client.error();
  auto items = client->browse_connection(path);
  if (!items) {
    // Only Server errors are wrapped as a bad gateway. Other kinds keep their own status, so a
    // path refused as Forbidden does not look like a failure of the server.
    if (!items.error().is(ClientError::Kind::Server)) return items.error();
    return ClientError::bad_gateway(items.error().display());
  }
  std::vector<std::string> folders;
  for (const auto& item : *items)
    if (item.entry_type == kDirectoryEntry) folders.push_back(item.name);
  return records::browse_response_to_json(records::browse_response(records::browse_folder(path), folders));
}

// Unlike browse, this passes each error on with its kind unchanged.
ClientResult<std::string> portal(const AppState& state, const std::string& id, std::optional<std::string> path) {
  auto client = connection_client(state, id);
  if (!client) return client.error();
  auto url = client->portal_link(records::portal_path(path));
  if (!url) return url.error();
  return records::portal_url_response_to_json({.url = std::move(*url)});
}

// A server status such as 404 is a successful result here and reaches the caller as that status
// with its body. Only a failure to get a usable answer becomes a ClientError.
ClientResult<Response> proxy(const AppState& state, const std::string& id, const std::string& path,
                             std::optional<std::string> query) {
  auto client = connection_client(state, id);
  if (!client) return client.error();
  auto answer = client->proxy_get(path, query);
  if (!answer) return answer.error();
  // Only three-digit codes are passed on: 100 and 999 are accepted, 99 and 1000 are refused before
  // the cast to http::status.
  if (answer->status < 100 || answer->status > 999)
    return ClientError::server(fmt::format("proxy response build failed: invalid status code {}", answer->status));
  Response out;
  out.status = static_cast<http::status>(answer->status);
  auto type = answer->header("content-type");
  // The fallback covers both an absent type and one with bytes outside visible ASCII.
  std::string content_type = type && remote::is_visible_ascii(*type) ? std::string(*type) : "application/octet-stream";
  // An empty type is passed on as an empty header (Response leaves an empty
  // content_type out).
  if (content_type.empty()) out.headers.emplace_back("Content-Type", "");
  out.content_type = std::move(content_type);
  out.headers.emplace_back("Content-Security-Policy", "sandbox");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.body = std::move(answer->body);
  return out;
}

// Shared ending of the browse and portal routes, whose helpers both give finished JSON text.
Response browse_answer_or_error(ClientResult<std::string> answer) {
  if (!answer) return client_error_response(std::move(answer).error());
  return json_response(std::move(*answer));
}

}  // namespace

boost::asio::awaitable<Response> browse_connection_route(AppState state, Request& request) {
  auto query = read_query<records::PathQuery>(request);
  if (!query) co_return std::move(query).error();
  // The id, path and state are captured by value because the work runs on a pool thread, apart
  // from this coroutine's locals.
  auto work = [state, id = std::string(request.param("id")), path = std::move(query->path)] {
    return browse(state, id, path);
  };
  co_return browse_answer_or_error(co_await run_blocking(request.waiting_pool(), std::move(work)));
}

boost::asio::awaitable<Response> portal_url_route(AppState state, Request& request) {
  auto query = read_query<records::PathQuery>(request);
  if (!query) co_return std::move(query).error();
  auto work = [state, id = std::string(request.param("id")), path = std::move(query->path)] {
    return portal(state, id, path);
  };
  co_return browse_answer_or_error(co_await run_blocking(request.waiting_pool(), std::move(work)));
}

// The query is forwarded as received, not parsed as in the other two routes, since its meaning
// belongs to the server.
boost::asio::awaitable<Response> proxy_route(AppState state, Request& request) {
  auto work = [state, id = std::string(request.param("id")), path = std::string(request.param("path")),
               query = request.query] { return proxy(state, id, path, query); };
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(std::move(answer).error());
  co_return std::move(*answer);
}

}  // namespace fenndb::api::routes
