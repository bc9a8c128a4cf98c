/*
 * Stops, starts or lists the runners of all relationships by calling the shared sync runner on a
 * pool thread while the coroutine waits. Stopping and starting use the request's waiting pool, the
 * status its blocking pool.
 */
#include "api/routes/sync_runner.h"

#include <nlohmann/json.hpp>

#include "api/blocking.h"
#include "api/routes/sync.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> pause_all(AppState state, Request& request) {
  auto work = [state] {
    state.sync_runner->stop_all_syncs();
    return true;
  };
  (void)co_await run_blocking(request.waiting_pool(), std::move(work));
  co_return message_response("all sync runners paused");
}

boost::asio::awaitable<Response> resume_all(AppState state, Request& request) {
  auto work = [state] {
    state.sync_runner->start_all_syncs();
    return true;
  };
  (void)co_await run_blocking(request.waiting_pool(), std::move(work));
  co_return message_response("all enabled sync runners resumed");
}

boost::asio::awaitable<Response> runner_status(AppState state, Request& request) {
  auto work = [state] {
    std::shared_ptr<remote::HealthMap> health = state.health;
    auto rows = state.sync_runner->runner_status([health](std::string_view connection_id) {
      // Without a health map the rows are still listed, just with no health known for their
      // connections.
      return health ? health->get(connection_id) : std::nullopt;
    });
    // Each row is already serialized text, so the array is joined by hand: no rows give "[]", two
    // give "[a,b]".
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ',';
      out += sync::serialize_runner_status(rows[i]);
    }
    out += ']';
    return out;
  };
  co_return json_response(co_await run_blocking(request.blocking, std::move(work)));
}

}  // namespace fenndb::api::routes
