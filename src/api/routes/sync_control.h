// The control routes of one sync relationship: enable and disable (stored,
// then the runner started or stopped), start and stop (the runner alone),
// trigger and force-resync (one pass inside the request) and its activity.
//
// trigger_sync runs one replication pass whether or not a runner is
// registered, excluded from the runner's passes by the relationship's sync
// lock, which it only tries: a pass under way is reported (trigger) or
// refused (force-resync), never waited for. Force-resync first clears the
// checkpoint and scans the folder fully. The whole pass, its activity record
// and its publishing run on one pool thread, so a client that goes away
// mid-pass does not cut it short and the lock is always freed.
//
// Thread safety: handlers run on the server's tasks; the pass runs on the
// blocking pool.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"
#include "sync/replication.h"

namespace fenndb::api::routes {

// The 200 answer of a completed pass: {"pull": .. or null, "push": .. or
// null}, every object's keys in ascending order.
nlohmann::json replication_answer(const sync::ReplicationResult& result);

// Blocks for the whole pass: call it on the blocking pool.
client::ClientResult<nlohmann::json> trigger_sync(const AppState& state, const std::string& id, bool force);

boost::asio::awaitable<Response> enable_sync_relationship(AppState state, Request& request);
boost::asio::awaitable<Response> disable_sync_relationship(AppState state, Request& request);
boost::asio::awaitable<Response> start_relationship_sync(AppState state, Request& request);
boost::asio::awaitable<Response> stop_relationship_sync(AppState state, Request& request);
boost::asio::awaitable<Response> trigger_relationship_sync(AppState state, Request& request);
boost::asio::awaitable<Response> force_resync_relationship(AppState state, Request& request);
boost::asio::awaitable<Response> get_sync_activity(AppState state, Request& request);

}  // namespace fenndb::api::routes
