#include "api/sse.h"

#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace fenndb::api {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kStreamTuple = asio::as_tuple(asio::use_awaitable);
// What one gathered write carries at most.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchEvents = 256;

// What the bus's waker and the peer watcher reach of a running stream. The
// stream owns the timer; `alive` turns false (under `mu`) before it goes, so a
// late waker never touches it. The executor is let go at the same moment: a
// waker on another thread may hold the last reference after the server and
// its io_context are gone, and a strand must not outlive its context.
struct WakeTarget {
  std::mutex mu;
  bool alive = true;  // guarded by mu
  asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;  // valid while alive; used on the strand only
  bool peer_gone = false;               // strand only

  // Cancels the timer's wait from any thread, through the strand.
  void wake(const std::shared_ptr<WakeTarget>& self) {
    std::lock_guard lock(mu);
    if (!alive) return;
    asio::post(executor, [self] {
      if (self->alive_on_strand()) self->timer->cancel();
    });
  }
  bool alive_on_strand() {
    std::lock_guard lock(mu);
    return alive;
  }
};

asio::awaitable<void> watch_peer(beast::tcp_stream& stream, std::shared_ptr<WakeTarget> target) {
  char sink[512];
  for (;;) {
    // The connection goes once the relay has ended; never touch it after.
    if (!target->alive_on_strand()) co_return;
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), kStreamTuple);
    if (ec) break;
  }
  if (target->alive_on_strand()) {
    target->peer_gone = true;
    target->timer->cancel();
  }
}

// Takes what is waiting, as references to the bus's frames; an empty batch
// means nothing was.
void take_batch(client::EventSubscription& sub, std::vector<client::SharedEventRef>& batch,
                std::vector<asio::const_buffer>& buffers) {
  batch.clear();
  buffers.clear();
  size_t bytes = 0;
  while (bytes < kBatchBytes && batch.size() < kBatchEvents) {
    const size_t before = batch.size();
    if (sub.take(batch, kBatchEvents - before) == 0) break;
    for (size_t i = before; i < batch.size(); ++i) {
      buffers.emplace_back(batch[i]->frame.data(), batch[i]->frame.size());
      bytes += batch[i]->frame.size();
    }
  }
}

asio::awaitable<void> relay(std::shared_ptr<client::EventSubscription> sub,
                            std::chrono::milliseconds keepalive, beast::tcp_stream& stream) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto target = std::make_shared<WakeTarget>();
  target->executor = executor;
  target->timer = &timer;
  struct Retire {
    std::shared_ptr<WakeTarget> t;
    ~Retire() {
      std::lock_guard lock(t->mu);
      t->alive = false;
      t->executor = asio::any_io_executor();
    }
  } retire{target};

  asio::co_spawn(executor, watch_peer(stream, target), asio::detached);

  static constexpr std::string_view kKeepAlive = ":\n\n";
  auto deadline = asio::steady_timer::clock_type::now() + keepalive;
  // Held only while written: a stream that ends mid-write lets go of them.
  std::vector<client::SharedEventRef> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (target->peer_gone) co_return;
    take_batch(*sub, batch, buffers);
    if (buffers.empty() && asio::steady_timer::clock_type::now() >= deadline)
      buffers.emplace_back(kKeepAlive.data(), kKeepAlive.size());
    if (!buffers.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, buffers, kStreamTuple);
      batch.clear();  // written: an idle stream keeps nothing alive
      if (ec) co_return;
      deadline = asio::steady_timer::clock_type::now() + keepalive;
      continue;
    }
    if (sub->closed()) co_return;
    sub->on_ready([weak = std::weak_ptr<WakeTarget>(target)] {
      if (auto t = weak.lock()) t->wake(t);
    });
    timer.expires_at(deadline);
    co_await timer.async_wait(kStreamTuple);
  }
}

}  // namespace

void append_sse_event(std::string& out, const client::AppEvent& event) {
  client::append_event_frame(out, event);
}

Response sse_response(std::unique_ptr<client::EventSubscription> subscription,
                      std::chrono::milliseconds keepalive) {
  Response r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  std::shared_ptr<client::EventSubscription> sub(std::move(subscription));
  r.stream = [sub, keepalive](beast::tcp_stream& stream) { return relay(sub, keepalive, stream); };
  return r;
}

}  // namespace fenndb::api
