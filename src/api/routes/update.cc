/*
 * Reports the stored update status, runs a check that refreshes it, and starts an apply whose
 * progress is streamed to the client. The apply runs on a pool thread and writes to a channel,
 * while the response body polls the receiving end. The flag taken by try_begin_apply keeps a
 * second apply out and is given back only when the run fails.
 */
#include "api/routes/update.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/blocking.h"
#include "update/update_apply.h"
#include "update/update_check.h"

namespace fenndb::api::routes {
namespace {

namespace asio = boost::asio;

// How the stream looks for the next event: the channel blocks its reader,
// so the body polls it, never waiting on an I/O thread.
constexpr auto kFirstProgressPoll = std::chrono::milliseconds(1);
// The wait doubles from 1 ms: 1, 2, 4, 8, 16, 32, then 50 instead of 64. Each new piece starts
// again at 1 ms.
constexpr auto kLastProgressPoll = std::chrono::milliseconds(50);

PieceSource progress_pieces(std::shared_ptr<sync::Receiver<update::UpdateProgress>> events) {
  // The coroutine reads `events` through the lambda object, so that object must stay alive until
  // the awaitable has finished.
  return [events]() -> asio::awaitable<std::optional<std::string>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = kFirstProgressPoll;
    for (;;) {
      std::string lines;
      while (auto event = events->channel().try_receive()) lines += update::update_progress_line(*event);
      // Lines already gathered go out before the end is tested, so the last events are not lost
      // when the channel closes right behind them.
      if (!lines.empty()) co_return lines;
      if (events->channel().drained_and_closed()) co_return std::nullopt;
      timer.expires_after(wait);
      co_await timer.async_wait(asio::use_awaitable);
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLastProgressPoll);
    }
  };
}

}  // namespace

asio::awaitable<Response> update_status_route(AppState state, Request&) {
  co_return json_response(records::update_status_to_json(state.update->copy()));
}

asio::awaitable<Response> update_check_route(AppState state, Request& request) {
  auto shared = state.update;
  auto work = [shared] {
    update::check_for_update(*shared);
    return true;
  };
  co_await run_blocking(request.waiting_pool(), std::move(work));
  co_return json_response(records::update_status_to_json(shared->copy()));
}

asio::awaitable<Response> update_apply_route(AppState state, Request& request) {
  const records::UpdateStatus status = state.update->copy();
  // Asked before the flag is taken, so this refusal has nothing to give back.
  if (!status.available) co_return text_response(http::status::conflict, "no update available");
  if (!state.update->try_begin_apply()) co_return text_response(http::status::conflict, "update already in progress");
  auto channel = std::make_shared<update::ProgressChannel>(update::kProgressCapacity);
  auto events = std::make_shared<sync::Receiver<update::UpdateProgress>>(channel);
  auto shared = state.update;
  update::ApplyHooks hooks;
  hooks.keep_going = [shared] { return !shared->abandoned(); };
  hooks.on_complete = [shutdown = state.api_shutdown] {
    if (shutdown) shutdown->notify_waiters();
  };
  // Posted and not awaited, so the response can start while the apply runs. The task holds copies
  // and shared pointers only, nothing of the request, and works on the status as copied above even
  // if a later check changes the record.
  asio::post(request.waiting_pool(), [status, channel, shared, hooks = std::move(hooks)] {
    // A successful apply keeps the flag: the process is ending.
    if (!update::run_update_apply(status, channel, hooks)) shared->end_apply();
  });
  Response r;
  r.content_type = "application/x-ndjson";
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  r.stream = stream_pieces(progress_pieces(std::move(events)));
  co_return r;
}

}  // namespace fenndb::api::routes
