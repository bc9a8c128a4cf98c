// The routes over every relationship at once: pause-all (every runner
// stopped), resume-all (every enabled relationship started) and the runner
// status of each configured relationship. None changes the configuration
// and none answers an error: single failures only go to the log.
//
// Thread safety: handlers run on the server's tasks; the stops and starts
// run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> pause_all(AppState state, Request& request);
boost::asio::awaitable<Response> resume_all(AppState state, Request& request);
boost::asio::awaitable<Response> runner_status(AppState state, Request& request);

}  // namespace fenndb::api::routes
