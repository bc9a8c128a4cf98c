#include "api/sse.h"

#include <mutex>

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
// Events gathered into one write at most.
constexpr size_t kBatchBytes = 64 * 1024;

// What the bus's waker and the peer watcher reach of a running stream. The
// stream owns the timer; `alive` turns false (under `mu`) before it goes, so a
// late waker never touches it.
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
    }
  } retire{target};

  asio::co_spawn(executor, watch_peer(stream, target), asio::detached);

  auto deadline = asio::steady_timer::clock_type::now() + keepalive;
  std::string out;
  for (;;) {
    if (target->peer_gone) co_return;
    out.clear();
    while (out.size() < kBatchBytes) {
      auto e = sub->try_next();
      if (!e) break;
      append_sse_event(out, *e);
    }
    const auto now = asio::steady_timer::clock_type::now();
    if (out.empty() && now >= deadline) out = ":\n\n";
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kStreamTuple);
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

void append_data_lines(std::string& out, std::string_view data) {
  size_t start = 0;
  for (;;) {
    const size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) return;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
}

}  // namespace

void append_sse_event(std::string& out, const client::AppEvent& event) {
  out += "event: ";
  out += event.event;
  out += '\n';
  append_data_lines(out, event.data);
  out += '\n';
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
