// The file routes that change a relationship's remote tree; none of them
// touches the local folder, the sync records or the runner (a change reaches
// the folder with the next pull):
//
//   PUT    /files/{relationship_id}/{*path}  the body (read whole, 2 MiB at
//          most) becomes the file; sent once, no resend after a 401
//          200 {"message":"uploaded {server path}"}
//   DELETE /files/{relationship_id}/{*path}  200 {"message":"deleted {server path}"}
//   POST   /files/{relationship_id}/rename   {"from","to"}: server paths as
//          given (the relationship only picks the server); "\" in `from`
//          counts as "/"
//          200 {"from","renamed":true,"to"}
//
// A failure of the server request answers 502 bad_gateway around the inner
// error's display text. Server requests run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> upload_file_route(AppState state, Request& request);
boost::asio::awaitable<Response> delete_file_route(AppState state, Request& request);
boost::asio::awaitable<Response> rename_file_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
