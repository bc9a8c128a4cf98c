// GET /settings and PATCH /settings: the `settings` section of config.yaml
// with the two folders. PATCH takes an UpdateSettingsRequest: an interval
// outside 10..3600 is refused before anything changes; otherwise every given
// key is applied (an empty client_name removes the name), the whole file is
// written under the configuration's write lock even when nothing changed,
// and a given auto_start_system is handed to the shell (autostart_enabled,
// then one autostart_changed wake-up). A failed write is answered with its
// error; the change stays in memory and the shell is not told.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> get_settings(AppState state, Request& request);
boost::asio::awaitable<Response> patch_settings(AppState state, Request& request);

}  // namespace fenndb::api::routes
