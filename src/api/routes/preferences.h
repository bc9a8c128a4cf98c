// GET /preferences and PATCH /preferences: the web UI's preferences.
//
// PATCH takes an RFC 7396 merge patch whose Content-Type must begin with
// "application/merge-patch+json" (else 400 "... (got {quoted type})"); an
// empty body answers the current preferences and writes nothing; a body that
// is no JSON is refused before the lock is taken. The merged value must
// still read as UserPreferences; it is saved to preferences.yaml first and
// only then becomes current, so a failed save changes nothing shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

// The Content-Type as the refusal quotes it: empty when absent or holding a
// byte other than visible ASCII or tab, then in double quotes with quotes,
// backslashes and control characters escaped.
std::string quoted_content_type(std::optional<std::string_view> content_type);

boost::asio::awaitable<Response> get_preferences(AppState state, Request& request);
boost::asio::awaitable<Response> patch_preferences(AppState state, Request& request);

}  // namespace fenndb::api::routes
