// GET /status: {"status":"running","version":..,"uptime":..,"client_id":..,
// "client_name":..,"config_dir":..,"data_dir":..} in that key order.
// `uptime` is whole seconds since the state's start, rounded down;
// `client_id` and `client_name` are the stored identity's, null when no
// identity could be kept (a fresh one per call would be a lie).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"
#include "records/state_records.h"

namespace fenndb::api::routes {

// The answer's JSON text.
std::string status_json(uint64_t uptime_seconds, const records::ClientIdentity* identity,
                        std::string_view config_dir, std::string_view data_dir);

// Whole seconds from `started` to `now`, rounded down; 0 before the start.
uint64_t uptime_seconds(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now);

boost::asio::awaitable<Response> status_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
