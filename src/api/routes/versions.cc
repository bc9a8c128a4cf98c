/*
 * Passes version, snapshot, restore, copy and symlink requests on to the server behind a
 * relationship. Each handler parses its input first and answers a parse failure at once, then
 * packs the remaining steps into an op. relationship_request runs that op on the pool with the
 * resolved relationship and client, and its JSON or error becomes the answer. Ops that take a path
 * inside the relationship map it with join_remote_path before they call the client.
 */
#include "api/routes/versions.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rejections.h"
#include "api/routes/file_common.h"
#include "api/routes/json_request.h"
#include "records/api_requests.h"

namespace fenndb::api::routes {
namespace {

using nlohmann::json;

// One request of the family: resolve the relationship and its client, run
// `op` on them, answer its JSON. Both block, so they run on the pool.
template <class Op>
boost::asio::awaitable<Response> relationship_request(AppState state, Request& request, std::string relationship_id,
                                                      Op op) {
  // The work owns the state, the id and the op, so it needs nothing from the handler's locals
  // while it runs on the pool.
  auto work = [state = std::move(state), id = std::move(relationship_id), op = std::move(op)]() -> ClientResult<json> {
    auto frame = resolve_relationship_client(state, id);
    if (!frame) return frame.error();
    // The frame lives only for this call: an op must return finished JSON and keep no reference to
    // the relationship or client.
    return op(*frame);
  };
  co_return co_await answer_json_on_pool(request, std::move(work));
}

// The server's answer with its server paths made relationship paths again.
ClientResult<json> relative_paths(const records::SyncRelationship& relationship, ClientResult<json> answer) {
  // Rewrites the JSON in place; an error passes through unchanged.
  if (answer) rewrite_relationship_paths(relationship, *answer);
  return answer;
}

// Gives an owned string, which relationship_request can move into the pool work.
std::string relationship_id(const Request& request) { return std::string(request.param("relationship_id")); }

}  // namespace

// The id and the path both come out of the URL. The path is mapped to a server path for the call,
// and the server paths in the answer are mapped back, so the caller sees relationship paths in
// both directions.
boost::asio::awaitable<Response> version_history(AppState state, Request& request) {
  auto params = deserialize_path_param(request);
  if (!params) co_return std::move(params).error();
  auto [id, path] = std::move(*params);
  auto op = [path = std::move(path)](const RelationshipFrame& f) -> ClientResult<json> {
    auto remote_path = join_remote_path(f.relationship, path);
    if (!remote_path) return remote_path.error();
    return relative_paths(f.relationship, f.client.fetch_version_history(*remote_path));
  };
  co_return co_await relationship_request(std::move(state), request, std::move(id), std::move(op));
}

boost::asio::awaitable<Response> deleted_entries(AppState state, Request& request) {
  auto query = read_query<records::PathQuery>(request);
  if (!query) co_return std::move(query).error();
  // Only an absent path falls back to "/", the relationship's own root; one that is present goes
  // to join_remote_path as it came.
  auto op = [path = query->path.value_or("/")](const RelationshipFrame& f) -> ClientResult<json> {
    auto remote_path = join_remote_path(f.relationship, path);
    if (!remote_path) return remote_path.error();
    return relative_paths(f.relationship, f.client.fetch_deleted(*remote_path));
  };
  co_return co_await relationship_request(std::move(state), request, relationship_id(request), std::move(op));
}

boost::asio::awaitable<Response> list_snapshots(AppState state, Request& request) {
  // No path goes in, and the server's answer is passed on as it is, without the rewriting that
  // relative_paths does.
  auto op = [](const RelationshipFrame& f) { return f.client.fetch_snapshots(); };
  co_return co_await relationship_request(std::move(state), request, relationship_id(request), std::move(op));
}

boost::asio::awaitable<Response> create_snapshot(AppState state, Request& request) {
  auto body = read_json_body<records::CreateSnapshotRequest>(request);
  if (!body) co_return std::move(body).error();
  // The relationship only picks the server; the name is not a path.
  auto op = [name = std::move(body->name)](const RelationshipFrame& f) { return f.client.create_snapshot(name); };
  co_return co_await relationship_request(std::move(state), request, relationship_id(request), std::move(op));
}

// Takes the relationship and the snapshot id from the URL and the path from the body. Both are
// parsed before any work is queued, so a malformed request does not reach the pool.
boost::asio::awaitable<Response> restore_from_snapshot(AppState state, Request& request) {
  auto params = deserialize_path_param(request);
  if (!params) co_return std::move(params).error();
  auto body = read_json_body<records::RestoreFromSnapshotRequest>(request);
  if (!body) co_return std::move(body).error();
  auto [id, snapshot_id] = std::move(*params);
  auto op = [snapshot_id = std::move(snapshot_id), path = std::move(body->path)](
                const RelationshipFrame& f) -> ClientResult<json> {
    // Only a test: the encoded text is dropped and the client gets the raw id. An id that cannot
    // be encoded as a URL segment is refused here, before anything is sent.
    if (auto segment = encode_url_segment(snapshot_id); !segment) return segment.error();
    auto remote_path = join_remote_path(f.relationship, path);
    if (!remote_path) return remote_path.error();
    return f.client.restore_from_snapshot(snapshot_id, *remote_path);
  };
  co_return co_await relationship_request(std::move(state), request, std::move(id), std::move(op));
}

boost::asio::awaitable<Response> restore_file(AppState state, Request& request) {
  auto body = read_json_body<records::RestoreRequest>(request);
  if (!body) co_return std::move(body).error();
  // The path is mapped into the remote folder, while the version id goes to the server exactly as
  // the body gave it.
  auto op = [path = std::move(body->path), version = std::move(body->version_id)](const RelationshipFrame& f)
      -> ClientResult<json> {
    auto remote_path = join_remote_path(f.relationship, path);
    if (!remote_path) return remote_path.error();
    return f.client.restore_file(*remote_path, version);
  };
  co_return co_await relationship_request(std::move(state), request, relationship_id(request), std::move(op));
}

boost::asio::awaitable<Response> copy_files(AppState state, Request& request) {
  auto body = read_json_body<records::CopyRequest>(request);
  if (!body) co_return std::move(body).error();
  auto op = [req = std::move(*body)](const RelationshipFrame& f) -> ClientResult<json> {
    // Every path is mapped before anything is sent: one refused path
    // refuses the whole request.
    std::vector<std::string> paths;
    paths.reserve(req.paths.size());
    for (const std::string& p : req.paths) {
      auto remote_path = join_remote_path(f.relationship, p);
      // With three paths and the second refused, its error is returned at once: the third is not
      // mapped and copy_files is not called.
      if (!remote_path) return remote_path.error();
      paths.push_back(std::move(*remote_path));
    }
    // The destination is a relationship path too and is mapped under the same rule, still ahead of
    // the one call that changes anything.
    auto destination = join_remote_path(f.relationship, req.destination);
    if (!destination) return destination.error();
    return f.client.copy_files(paths, *destination);
  };
  co_return co_await relationship_request(std::move(state), request, relationship_id(request), std::move(op));
}

boost::asio::awaitable<Response> create_symlink(AppState state, Request& request) {
  auto body = read_json_body<records::SymlinkRequest>(request);
  if (!body) co_return std::move(body).error();
  auto op = [req = std::move(*body)](const RelationshipFrame& f) -> ClientResult<json> {
    auto remote_path = join_remote_path(f.relationship, req.path);
    if (!remote_path) return remote_path.error();
    // Only the link's own path is mapped; the target is handed over as the caller wrote it. The
    // client's success value is not used, just its error.
    if (auto made = f.client.create_symlink_via_header(*remote_path, req.target); !made) return made.error();
    // The doubled braces make an object, {"ok":true}; with single braces the same two values would
    // become an array.
    return json{{"ok", true}};
  };
  co_return co_await relationship_request(std::move(state), request, relationship_id(request), std::move(op));
}

}  // namespace fenndb::api::routes
