// The version routes of a relationship's remote tree, each one JSON request
// to the relationship's server:
//
//   GET  /versions/{rel}/history/{*path}      GET  {base}/versions/history/{server path}
//   GET  /browse/{rel}/deleted[?path=]        GET  {base}/files/deleted?path={server path}
//   GET  /snapshots/{rel}                     GET  {base}/versions/snapshots
//   POST /snapshots/{rel}      {name}         POST {base}/versions/snapshots {name}
//   POST /snapshots/{rel}/{id}/restore {path} POST {base}/versions/snapshots/{id}/restore {path}
//   POST /files/{rel}/restore  {path[, version_id]}  POST {base}/files/restore {path[, version_id]}
//   POST /files/{rel}/copy {paths, destination}  POST {base}/files/copy {destination, paths}
//
// Relationship paths become server paths under the relationship's remote
// root (a ".." piece is refused with 403 before anything is sent; a missing
// deleted-entries `path` is the root); a snapshot name goes out unchanged;
// a snapshot id fills exactly one URL segment ("." and ".." refused with
// 400). The history and deleted-entries answers have their server paths
// ("path" members, "paths" elements) turned back into relationship paths;
// the snapshot list is the server's, for the whole connection.
//
// Answers: 200 with the server's JSON (keys in ascending order; an empty 2xx
// body of a POST is {"ok":true}), or the ClientError answer: NotFound for an
// unknown relationship or connection, Server "{label} send: ...", "{label}
// returned HTTP {status}" or "{label} parse: ..." for the server's failures.
// Nothing local changes; what the server changes reaches the folder through
// the relationship's own sync.
//
// Thread safety: each handler runs on its own; the blocking request runs on
// the request's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> version_history(AppState state, Request& request);
boost::asio::awaitable<Response> deleted_entries(AppState state, Request& request);
boost::asio::awaitable<Response> list_snapshots(AppState state, Request& request);
boost::asio::awaitable<Response> create_snapshot(AppState state, Request& request);
boost::asio::awaitable<Response> restore_from_snapshot(AppState state, Request& request);
boost::asio::awaitable<Response> restore_file(AppState state, Request& request);
boost::asio::awaitable<Response> copy_files(AppState state, Request& request);

// POST /files/{rel}/symlink {path, target}: a body-less PUT of the link's
// server path carrying the target, byte for byte, in "X-Fenn-Symlink".
// 200 {"ok":true}; Server "create_symlink_via_header returned HTTP {status}
// for {server path}" when the server refuses.
boost::asio::awaitable<Response> create_symlink(AppState state, Request& request);

}  // namespace fenndb::api::routes
