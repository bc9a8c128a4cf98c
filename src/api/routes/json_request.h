// The tail of every route that makes one blocking JSON request to a server:
// run the work on the request's blocking pool, answer its JSON value (200)
// or its ClientError.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

// `work` gives a ClientResult of a JSON value.
template <class Work>
boost::asio::awaitable<Response> answer_json_on_pool(Request& request, Work work) {
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_value_response(*answer);
}

}  // namespace fenndb::api::routes
