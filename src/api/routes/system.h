// The system routes: POST /open-folder, POST /pick-directory, POST /shutdown.
//
// open-folder and pick-directory answer their own failures as {"error": text}
// (not the ClientError body):
//   200 {"message":"opened {path}"}
//   400 {"error":"path must be absolute; got: {path}"}
//   404 {"error":"cannot access path '{path}': {os error}"}
//   400 {"error":"path is not a directory: {path}"}
//   500 {"error":"failed to open folder: {error}"}
//   200 {"path": folder} or {"path": null}; 500 {"error":"dialog failed: {error}"}
// shutdown always answers 200 {"message":"shutdown initiated"} and wakes
// whoever waits on `api_shutdown` at that moment.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> open_folder(AppState state, Request& request);
boost::asio::awaitable<Response> pick_directory(AppState state, Request& request);
boost::asio::awaitable<Response> shutdown_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
