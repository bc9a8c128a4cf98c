// GET /files/{relationship_id}/{*path}: the bytes of one file of a
// relationship, from the local folder when it is there, else streamed from
// the server; ?source=local or ?source=remote forces one side.
//
// Local answers honour one byte range (200 whole, 206 part, 416 refused) and
// carry accept-ranges, x-fenndb-size (the whole length) and x-fenndb-updated
// (ms since 1970); server answers pass the server's status, length, range
// and content type through, with its Range forwarded. Every content answer
// also carries "Content-Security-Policy: sandbox" and
// "X-Content-Type-Options: nosniff", so a synced HTML file cannot script the
// local API's origin.
//
// Memory stays bounded whatever the file's size: a local file is read in
// pieces on the blocking pool, each sent before the next is read, and never
// past the length measured when it was opened (a 206 never sends more than
// end - start + 1 bytes, even while the file grows); a server body passes
// through a small BodyPipe, so a slow reader pauses the upstream transfer
// and a reader that disconnects aborts it. Once a body has begun, a failure
// ends it early, without an error document.
//
// The server transfer runs on a thread of its own rather than the shared
// blocking pool: a reader that stalls for minutes (a paused video) must not
// take a pool thread from the engine calls of other requests.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> file_content_route(AppState state, Request& request);

// Tests only: server transfers in progress, and bytes handed on from the
// server by all transfers since the process started.
uint64_t TEST_remote_transfers_running();
uint64_t TEST_remote_bytes_received();

}  // namespace fenndb::api::routes
