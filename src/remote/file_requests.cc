// The requests of the local API's file, share and connection routes.
#include <fmt/format.h>

#include "platform/log.h"
#include "remote/remote_client.h"
#include "remote/url.h"

namespace fenndb::remote {
namespace {

// Fields not named here keep their defaults; callers add headers, a body cap or a sink to the
// returned spec before sending it.
RequestSpec get(std::string url) { return {.method = "GET", .url = std::move(url)}; }

RequestSpec with_json(std::string method, std::string url, nlohmann::json body) {
  RequestSpec spec{.method = std::move(method), .url = std::move(url)};
  spec.json = std::move(body);
  return spec;
}

}  // namespace

// A failed send, a bad status and an unreadable body all come back as ClientError::server, told
// apart only by the words after `context`. Methods that need finer error kinds call
// send_with_retry themselves.
ClientResult<nlohmann::json> RemoteClient::remote_get_json(std::string_view url, std::string_view context) const {
  auto answer = send_with_retry(get(std::string(url)), kDefaultLimit);
  if (!answer) return ClientError::server(fmt::format("{} send: {}", context, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(fmt::format("{} returned HTTP {}", context, status_text(answer->status)));
  auto value = parse_json(answer->body);
  if (!value) return ClientError::server(fmt::format("{} parse: {}", context, HttpError::decode().description()));
  return std::move(*value);
}

ClientResult<nlohmann::json> RemoteClient::remote_post_json(std::string_view url, const nlohmann::json& body,
                                                            std::string_view context) const {
  auto answer = send_with_retry(with_json("POST", std::string(url), body), kDefaultLimit);
  if (!answer) return ClientError::server(fmt::format("{} send: {}", context, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(fmt::format("{} returned HTTP {}", context, status_text(answer->status)));
  std::string text = body_text(*answer);
  // A success with no body, such as a 204, is no valid JSON, so it is answered with {"ok": true}.
  // This test has to stay ahead of parse_json.
  if (text.empty()) return nlohmann::json{{"ok", true}};
  std::string why;
  // `why` receives the parser's reason for the message, where remote_get_json gives the general
  // decode description.
  auto value = parse_json(text, &why);
  if (!value) return ClientError::server(fmt::format("{} parse: {}", context, why));
  return std::move(*value);
}

ClientResult<nlohmann::json> RemoteClient::fetch_snapshots() const {
  return remote_get_json(base_url_ + "/versions/snapshots", "fetch_snapshots");
}

ClientResult<nlohmann::json> RemoteClient::fetch_version_history(std::string_view path) const {
  // The route already ends in a slash, so leading ones are taken off the path first: "/docs/a"
  // gives history/docs/a and not history//docs/a.
  return remote_get_json(base_url_ + "/versions/history/" + encode_url_path(strip_leading_slashes(path)),
                         "fetch_version_history");
}

ClientResult<nlohmann::json> RemoteClient::fetch_deleted(std::string_view path) const {
  return remote_get_json(base_url_ + "/files/deleted?path=" + encode_query_path(path), "fetch_deleted");
}

ClientResult<nlohmann::json> RemoteClient::copy_files(const std::vector<std::string>& paths,
                                                      std::string_view destination) const {
  // nlohmann reads a braced list as an object when each item is a pair that starts with a string,
  // and `paths` becomes an array inside it. An empty `paths` is sent as an empty array.
  return remote_post_json(base_url_ + "/files/copy", {{"destination", std::string(destination)}, {"paths", paths}},
                          "copy_files");
}

ClientResult<nlohmann::json> RemoteClient::restore_file(std::string_view path,
                                                       std::optional<std::string_view> version_id) const {
  nlohmann::json body{{"path", std::string(path)}};
  // Without a version the key is left out altogether; the server sees no "version_id" instead of a
  // null one.
  if (version_id) body["version_id"] = std::string(*version_id);
  return remote_post_json(base_url_ + "/files/restore", body, "restore_file");
}

ClientResult<nlohmann::json> RemoteClient::create_snapshot(std::string_view name) const {
  return remote_post_json(base_url_ + "/versions/snapshots", {{"name", std::string(name)}}, "create_snapshot");
}

ClientResult<nlohmann::json> RemoteClient::restore_from_snapshot(std::string_view snapshot_id,
                                                                 std::string_view path) const {
  // The id stands between two fixed parts of the route and is encoded as one segment. The path
  // travels in the JSON body and needs no URL encoding.
  return remote_post_json(base_url_ + "/versions/snapshots/" + encode_path_segment(snapshot_id) + "/restore",
                          {{"path", std::string(path)}}, "restore_from_snapshot");
}

ClientResult<records::DirectoryListingResponse> RemoteClient::list_remote_directory(
    std::string_view path, std::optional<uint64_t> limit, std::optional<uint64_t> offset) const {
  // No slash is put between "/files" and the encoded path here, unlike in
  // create_symlink_via_header, which strips the path and adds its own.
  std::string url = base_url_ + "/files" + encode_url_path(path);
  std::string query;
  if (limit) query = fmt::format("limit={}", *limit);
  // The "&" depends on whether a limit came first: limit 50 and offset 100 give
  // "limit=50&offset=100", offset 100 alone gives "offset=100". Presence is what counts, so an
  // explicit 0 is sent too.
  if (offset) query += fmt::format("{}offset={}", query.empty() ? "" : "&", *offset);
  if (!query.empty()) url += "?" + query;
  auto answer = send_with_retry(get(url), kDefaultLimit);
  // Faults go through transport_error and status_error with the path as context, and a success
  // whose body cannot be read is an upstream_protocol error, so callers can tell these cases
  // apart.
  if (!answer) return transport_error(answer.error(), path);
  if (!is_success(answer->status)) return status_error(answer->status, body_text(*answer), path);
  auto listing = records::directory_listing_from_json(answer->body);
  if (!listing)
    return ClientError::upstream_protocol(
        fmt::format("failed to parse directory listing for {}: {}", path, HttpError::decode().description()));
  return std::move(*listing);
}

ClientResult<HttpResponse> RemoteClient::download_remote_file(
    std::string_view path, std::optional<std::string_view> range,
    std::function<bool(const HttpResponse&, std::string_view)> sink) const {
  RequestSpec spec = get(base_url_ + "/files" + encode_url_path(path));
  if (range) spec.extra.emplace_back("Range", std::string(*range));
  // The sink runs while the answer is being received, before the status test below. It is passed
  // the response along with the bytes, so it can look at the status itself.
  spec.body_sink = std::move(sink);
  auto answer = send_with_retry(spec, kTransferLimit);
  if (!answer) return ClientError::server(fmt::format("failed to download {}: {}", path, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(fmt::format("remote returned HTTP {} for {}", status_text(answer->status), path));
  return std::move(*answer);
}

ClientResult<nlohmann::json> RemoteClient::search_remote_files(std::string_view path, std::string_view query,
                                                               std::optional<uint64_t> limit,
                                                               std::optional<uint64_t> offset) const {
  constexpr std::string_view ctx = "/files/search";
  // The limit is capped at 1000 and defaults to 100: a request for 5000 asks for 1000, a missing
  // one for 100, and an explicit 0 stays 0. The offset is passed on without a cap.
  nlohmann::json body = {{"path", std::string(path)},
                         {"query", std::string(query)},
                         {"limit", limit ? std::min<uint64_t>(*limit, 1000) : 100},
                         {"offset", offset.value_or(0)}};
  auto answer = send_with_retry(with_json("POST", base_url_ + "/files/search", body), kLongLimit);
  if (!answer) return transport_error(answer.error(), ctx);
  return read_json_response(*answer, ctx);
}

ClientResult<void> RemoteClient::create_symlink_via_header(std::string_view path, std::string_view target) const {
  RequestSpec spec{.method = "PUT", .url = base_url_ + "/files/" + encode_url_path(strip_leading_slashes(path))};
  // The link target travels in a header exactly as given, while the path is encoded into the URL.
  // No JSON body is set on this request.
  spec.extra = {{"Content-Type", "application/json"}, {"X-Fenn-Symlink", std::string(target)}};
  auto answer = send_with_retry(spec, kDefaultLimit);
  if (!answer)
    return ClientError::server(fmt::format("create_symlink_via_header send: {}", answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(
        fmt::format("create_symlink_via_header returned HTTP {} for {}", status_text(answer->status), path));
  return {};
}

namespace {

// Shared tail of the share, user and group routes: one send with the default limit, then
// read_json_response judges status and body. `ctx` only labels errors, so callers pass the bare
// route without query values.
ClientResult<nlohmann::json> share_call(const RemoteClient& c, RequestSpec spec, std::string_view ctx) {
  auto answer = c.send_with_retry(spec, kDefaultLimit);
  if (!answer) return transport_error(answer.error(), ctx);
  return read_json_response(*answer, ctx);
}

}  // namespace

ClientResult<nlohmann::json> RemoteClient::list_shares(std::string_view path) const {
  return share_call(*this, get(base_url_ + "/files/shares?path=" + encode_query_path(path)), "/files/shares");
}
ClientResult<nlohmann::json> RemoteClient::create_share(const nlohmann::json& body) const {
  return share_call(*this, with_json("POST", base_url_ + "/files/share", body), "/files/share");
}
ClientResult<nlohmann::json> RemoteClient::remove_share(const nlohmann::json& body) const {
  // This DELETE names what to remove in its JSON body, whereas revoke_share_link puts the id in
  // the URL.
  return share_call(*this, with_json("DELETE", base_url_ + "/files/shares", body), "/files/shares");
}
ClientResult<nlohmann::json> RemoteClient::list_share_users() const {
  return share_call(*this, get(base_url_ + "/auth/keys/users"), "/auth/keys/users");
}
ClientResult<nlohmann::json> RemoteClient::list_share_groups() const {
  return share_call(*this, get(base_url_ + "/system/groups"), "/system/groups");
}
ClientResult<nlohmann::json> RemoteClient::create_share_link(const nlohmann::json& body) const {
  return share_call(*this, with_json("POST", base_url_ + "/files/share-link", body), "/files/share-link");
}
ClientResult<nlohmann::json> RemoteClient::list_share_links(std::string_view path) const {
  return share_call(*this, get(base_url_ + "/files/share-links?path=" + encode_query_path(path)),
                    "/files/share-links");
}
ClientResult<nlohmann::json> RemoteClient::revoke_share_link(std::string_view key_id) const {
  // The braces in the label are literal text, not a format field, so the key id is not put into
  // the context of error messages.
  return share_call(*this, {.method = "DELETE", .url = base_url_ + "/files/share-links/" + encode_path_segment(key_id)},
                    "/files/share-links/{key_id}");
}

// Gives a directory path with one slash at each end. Missing or empty input gives "/", and
// "docs//" becomes "/docs//", then "/docs", then "/docs/".
std::string browse_path(std::optional<std::string_view> requested) {
  std::string p(requested && !requested->empty() ? *requested : "/");
  // front() needs a non-empty string, which the fallback to "/" above guarantees.
  if (p.front() != '/') p.insert(p.begin(), '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The loop strips "/" down to an empty string, so the slash added here also restores the root.
  return p + "/";
}

ClientResult<std::vector<records::RemoteEntry>> RemoteClient::browse_connection(
    std::optional<std::string_view> path) const {
  // Tested on the path as the caller gave it, before browse_path reshapes it and before anything
  // is sent.
  if (path && has_parent_segment(*path)) return ClientError::forbidden("path traversal denied");
  std::string dir = browse_path(path);
  RequestSpec spec = get(base_url_ + "/files" + encode_url_path(dir));
  // Caps how much of the listing is read, since the whole body is held in memory for parsing.
  spec.max_body = kConnectionReadCap;
  auto answer = send_with_retry(spec, kDefaultLimit);
  // A fault of kind kBody is reported as a listing that could not be parsed, other send faults as
  // a failure to list. This narrower test must come before the plain `!answer` one.
  if (!answer && answer.error().kind == HttpError::Kind::kBody)
    return ClientError::server(
        fmt::format("failed to parse directory listing for {}: {}", dir, answer.error().description()));
  if (!answer)
    return ClientError::server(fmt::format("failed to list remote directory {}: {}", dir, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(fmt::format("remote returned HTTP {} for {}", status_text(answer->status), dir));
  auto items = records::items_wrapper_from_json(answer->body);
  if (!items)
    return ClientError::server(fmt::format("failed to parse directory listing for {}: {}", dir, items.error().to_string()));
  return std::move(items->items);
}

// The server's answer is handed back whatever its status, so a 404 from the server is a success of
// this call and the caller must look at the status. Only a refused path or a failed exchange is an
// error.
ClientResult<HttpResponse> RemoteClient::proxy_get(std::string_view path, std::optional<std::string_view> query) const {
  if (has_parent_segment(path)) return ClientError::forbidden("path traversal denied");
  std::string url = fmt::format("{}/{}", base_url_, encode_url_path(path));
  // The query is appended as it stands, so it must already be encoded. An empty one adds no "?".
  if (query && !query->empty()) url += fmt::format("?{}", *query);
  RequestSpec spec = get(std::move(url));
  spec.max_body = kConnectionReadCap;
  auto answer = send_with_retry(spec, kDefaultLimit);
  if (!answer) {
    if (answer.error().kind == HttpError::Kind::kBody)
      return ClientError::bad_gateway(fmt::format("proxy read failed: {}", answer.error().description()));
    return ClientError::bad_gateway(fmt::format("proxy fetch failed: {}", answer.error().description()));
  }
  return std::move(*answer);
}

ClientResult<std::string> RemoteClient::portal_link(std::string_view path) const {
  // A token is requested for each link, and a failure to get one is returned unchanged.
  auto token = mint_portal_token();
  if (!token) return token.error();
  // Only a view of the base is trimmed, base_url_ itself stays as it is. Without the trimming, a
  // base ending in a slash would give "//?token=".
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/?token={}&page=files&path={}", base, encode_query_path(*token), encode_query_path(path));
}

// Does by hand what the other methods leave to send_with_retry, because the request needs its own
// timeouts and callbacks. The call blocks while the stream runs; `on_head` is how the caller
// learns of the answer's head before the return value is there.
ClientResult<HttpResponse> RemoteClient::open_event_stream(
    std::string_view path_prefix, std::function<bool(const HttpResponse&, std::string_view)> sink,
    std::function<void(const HttpResponse&)> on_head, std::function<bool()> keep_going) const {
  constexpr std::string_view ctx = "/system/events";
  RequestSpec spec = get(fmt::format("{}/system/events?events=entries_created,entries_deleted&path_prefix={}",
                                     base_url_, encode_query_path(path_prefix)));
  spec.body_sink = std::move(sink);
  // The stream has no limit on its body; the head must come within the
  // default class's limit.
  auto send_stream = [&]() {
    // Built anew on each attempt, so the second request is put together after invalidate_jwt has
    // run and does not reuse the first one's headers.
    HttpRequest req = build(spec, kDefaultLimit);
    req.timeout = std::chrono::milliseconds(0);
    req.head_timeout = TEST_request_limit().value_or(kDefaultLimit);
    // Both callbacks are copied, not moved, because a second attempt needs them again.
    req.on_head = on_head;
    req.keep_going = keep_going;
    return send_following_redirects(std::move(req), kDefaultLimit);
  };
  auto answer = send_stream();
  // At most one repeat: a second 401 falls through to the status test below and is returned as an
  // error.
  if (answer && answer->status == 401) {
    log::get("fenndb_client_lib::remote")->debug("RemoteClient: 401 from engine, invalidating JWT and retrying once");
    invalidate_jwt();
    answer = send_stream();
  }
  if (!answer) return transport_error(answer.error(), ctx);
  if (!is_success(answer->status)) return status_error(answer->status, body_text(*answer), ctx);
  return std::move(*answer);
}

}  // namespace fenndb::remote
