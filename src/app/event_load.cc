/*
 * Feeds the event bus with made-up progress events at a rate read from the environment.
 * TEST_maybe_start_event_load parses the rate and, if there is one, spawns publish_load, a
 * detached coroutine that owns a share of the bus and publishes until its timer wait fails.
 */
#include "app/event_load.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/shutdown_signal.h"
#include "client/identity.h"
#include "platform/log.h"
#include "sync/activity_summary.h"
#include "sync/push/push_progress.h"

namespace fenndb::app {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Events due are published in ticks of this length.
constexpr auto kTick = std::chrono::milliseconds(1);

records::SyncEvent load_event(uint64_t n) {
  records::SyncEvent ev;
  ev.id = client::new_uuid_v4();
  ev.relationship_id = "00000000-0000-4000-8000-000000000000";
  ev.relationship_name = "event load";
  ev.event_type = "progress";
  ev.summary = fmt::format("Pushing: {} of 1000000 files", n);
  ev.files_affected = n;
  ev.bytes_transferred = n * 4096;
  ev.duration_ms = n;
  // Runs from 0 up to just under 100 and then starts over: n = 250000 gives 25.0, and n = 1000000
  // gives 0 again.
  ev.progress_percent = static_cast<double>(n % 1000000) / 10000.0;
  ev.timestamp = sync::unix_now_ms();
  return ev;
}

asio::awaitable<void> publish_load(std::shared_ptr<client::EventBus> bus, double per_second) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  for (;;) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    // Counted from the start rather than per tick, so a late wake-up is made good: at 500 per
    // second, a 10 ms gap publishes 5 events at once and the average rate holds.
    const auto due = static_cast<uint64_t>(since.count() * per_second);
    for (; sent < due; ++sent) sync::publish_sync_event(bus, load_event(sent));
    timer.expires_after(kTick);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace

std::optional<double> TEST_event_load_rate() {
  const char* text = std::getenv(kTestEventRateVariable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const double rate = std::strtod(text, &end);
  // Text after the number, as in "100x", is refused. Written as !(rate > 0) so that NaN is refused
  // too, which rate <= 0 would let through.
  if (*end != '\0' || !(rate > 0)) return std::nullopt;
  return rate;
}

void TEST_maybe_start_event_load(const asio::any_io_executor& executor,
                                 std::shared_ptr<client::EventBus> bus) {
  const auto rate = TEST_event_load_rate();
  if (!rate) return;
  log::get(kAppLogTarget)->warn("test event load: publishing {} events per second", *rate);
  asio::co_spawn(executor, publish_load(std::move(bus), *rate), asio::detached);
}

}  // namespace fenndb::app
