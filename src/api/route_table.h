// build_api_router: every method and path of the local API under /api/v1,
// each bound to its handler with a copy of the state.
//
// Rows whose handlers are not built yet answer 501 with
// {"category":"not_implemented","error":"not implemented: {METHOD} {path}"},
// never a made-up success. To fill a row, replace its `not_built` with the
// handler; the table stays one registration per row.
#pragma once

#include "api/app_state.h"
#include "api/router.h"

namespace fenndb::api {

inline constexpr std::string_view kApiPrefix = "/api/v1";

Router build_api_router(AppState state);

// The answer of a row whose handler is not built yet.
Response not_built_response(http::verb method, std::string_view pattern);

}  // namespace fenndb::api
