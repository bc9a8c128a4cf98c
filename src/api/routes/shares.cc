/*
 * Each handler packs its request into a small callable and passes it to share_request, which finds
 * the relationship's connection, builds a client for it and runs the callable on the blocking
 * pool. Queries and bodies are parsed before that, so a malformed one is answered without looking
 * up a relationship. Failures past that point travel as ClientError values in the ClientResult,
 * and the answer is made from whichever result comes back.
 */
#include "api/routes/shares.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/rejections.h"
#include "api/routes/file_common.h"
#include "api/routes/json_request.h"
#include "records/api_requests.h"
#include "remote/connections.h"
#include "remote/url.h"

namespace fenndb::api::routes {
namespace {

using client::ClientError;
using client::ClientResult;
using nlohmann::json;

// One share request: resolve the client, run `op` on it, answer its JSON.
// Resolution and the server request block, so both run on the pool.
template <class Op>
boost::asio::awaitable<Response> share_request(AppState state, Request& request, Op op) {
  // Copied into a string the work owns, so the callable that moves to the pool refers to nothing
  // inside the request.
  std::string id(request.param("relationship_id"));
  // `mutable` lets an `op` that changes its own captures be called, as the one of
  // create_share_link does. The spelled-out return type lets the lookup's error and the
  // operation's result leave by the same path.
  auto work = [state = std::move(state), id = std::move(id), op = std::move(op)]() mutable -> ClientResult<json> {
    auto frame = resolve_share_client(state, id);
    if (!frame) return frame.error();
    // `frame` lives only for this call, so an operation must not keep the reference it is given.
    return op(*frame);
  };
  co_return co_await answer_json_on_pool(request, std::move(work));
}

using PathOperation = ClientResult<json> (remote::RemoteClient::*)(std::string_view) const;
using BodyOperation = ClientResult<json> (remote::RemoteClient::*)(const json&) const;

// A listing of the query's `path`, "/" when the key is absent (an empty
// value stays empty).
boost::asio::awaitable<Response> listing_of_path(AppState state, Request& request, PathOperation operation) {
  auto query = read_query<records::PathQuery>(request);
  if (!query) co_return std::move(query).error();
  // The member pointer picks the endpoint. No `path` key gives "/", while "?path=" gives "" and is
  // sent as such.
  auto op = [path = query->path.value_or("/"), operation](const ShareClient& s) { return (s.client.*operation)(path); };
  co_return co_await share_request(std::move(state), request, std::move(op));
}

// The request's JSON body sent on unchanged.
boost::asio::awaitable<Response> forward_body(AppState state, Request& request, BodyOperation operation) {
  auto body = read_json_body<records::JsonValue>(request);
  if (!body) co_return std::move(body).error();
  auto op = [body = std::move(*body), operation](const ShareClient& s) { return (s.client.*operation)(body); };
  co_return co_await share_request(std::move(state), request, std::move(op));
}

}  // namespace

ClientResult<ShareClient> resolve_share_client(const AppState& state, std::string_view relationship_id) {
  auto relationship = find_relationship(state, relationship_id);
  if (!relationship) return relationship.error();
  auto connection = remote::get_connection(remote::config_source(state.config), relationship->remote_connection_id);
  if (!connection) return connection.error();
  // Two levels: the result says whether the lookup worked, the optional inside it whether the
  // connection exists.
  if (!*connection)
    return ClientError::not_found(fmt::format("connection not found: {}", relationship->remote_connection_id));
  // Built before the connection is moved into the ShareClient; the other way round the client
  // would read a moved-from record.
  remote::RemoteClient client(**connection, state.http_client, remote::new_token_slot());
  return ShareClient{std::move(client), std::move(**connection)};
}

std::string share_base_text(const records::RemoteConnection& connection) {
  // A share base URL that is set to "" counts as not set, so the connection's own URL is used.
  const bool has_share_base = connection.share_base_url && !connection.share_base_url->empty();
  return remote::normalize_base_url(has_share_base ? *connection.share_base_url : connection.url);
}

boost::asio::awaitable<Response> list_share_users(AppState state, Request& request) {
  auto op = [](const ShareClient& s) { return s.client.list_share_users(); };
  co_return co_await share_request(std::move(state), request, std::move(op));
}

boost::asio::awaitable<Response> list_share_groups(AppState state, Request& request) {
  auto op = [](const ShareClient& s) { return s.client.list_share_groups(); };
  co_return co_await share_request(std::move(state), request, std::move(op));
}

boost::asio::awaitable<Response> list_share_links(AppState state, Request& request) {
  co_return co_await listing_of_path(std::move(state), request, &remote::RemoteClient::list_share_links);
}

boost::asio::awaitable<Response> revoke_share_link(AppState state, Request& request) {
  std::string key_id(request.param("key_id"));
  auto op = [key_id = std::move(key_id)](const ShareClient& s) -> ClientResult<json> {
    // "." and ".." would name no link; refused before anything is sent.
    if (auto segment = encode_url_segment(key_id); !segment) return segment.error();
    // The encoded segment served only as the test; the client gets the key id as it arrived.
    return s.client.revoke_share_link(key_id);
  };
  co_return co_await share_request(std::move(state), request, std::move(op));
}

boost::asio::awaitable<Response> list_shares(AppState state, Request& request) {
  co_return co_await listing_of_path(std::move(state), request, &remote::RemoteClient::list_shares);
}

boost::asio::awaitable<Response> create_share(AppState state, Request& request) {
  co_return co_await forward_body(std::move(state), request, &remote::RemoteClient::create_share);
}

boost::asio::awaitable<Response> remove_share(AppState state, Request& request) {
  co_return co_await forward_body(std::move(state), request, &remote::RemoteClient::remove_share);
}

boost::asio::awaitable<Response> create_share_link(AppState state, Request& request) {
  auto body = read_json_body<records::JsonValue>(request);
  if (!body) co_return std::move(body).error();
  auto op = [body = std::move(*body)](const ShareClient& s) mutable {
    // Overwrites a `base_url` the caller sent. Other JSON goes on unchanged: indexing an array or
    // a string by key would throw, and a null would silently become an object.
    if (body.is_object()) body["base_url"] = share_base_text(s.connection);
    return s.client.create_share_link(body);
  };
  co_return co_await share_request(std::move(state), request, std::move(op));
}

}  // namespace fenndb::api::routes
