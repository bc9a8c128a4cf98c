#include "api/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/error_response.h"
#include "api/guard.h"
#include "api/peer_owner.h"
#include "api/rejections.h"
#include "platform/log.h"
#include "platform/open_files.h"

namespace fenndb::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Descriptors kept for everything but the connections: the database, the
// watchers, the HTTP client's sockets, logs.
constexpr size_t kReservedDescriptors = 256;

std::shared_ptr<spdlog::logger> logger() { return log::get("fenndb_client_lib::server"); }

std::optional<std::string_view> field(const http::request_header<>& h, http::field f) {
  auto it = h.find(f);
  if (it == h.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A head that arrived but is not HTTP (as opposed to a closed connection).
bool is_malformed(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// What stop() reaches of a live connection. `stream` and `alive` are used on
// the connection's strand only.
struct SessionHandle {
  beast::tcp_stream* stream = nullptr;
  bool alive = true;
  // Between a request's head and its written answer; a graceful stop
  // leaves such a connection to finish.
  bool busy = false;
  // The request whose handler runs now (0: none), and whether its peer
  // watch was started.
  uint64_t in_handler = 0;
  bool watching = false;
};

namespace {

// Bounds the wait for a request's head with one timer per connection that
// moves on only when it fires, rather than a timer armed and cancelled
// around every read (each cancel wakes another I/O thread). Strand only.
struct HeadClock {
  explicit HeadClock(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<asio::steady_timer::time_point> waiting_since;  // a head is awaited
  bool alive = true;                                           // the session goes on
};

asio::awaitable<void> watch_head(std::shared_ptr<HeadClock> clock, beast::tcp_stream& stream,
                                 std::chrono::milliseconds limit) {
  for (;;) {
    // The session is gone with its stream once this turns false.
    if (!clock->alive) co_return;
    const auto now = asio::steady_timer::clock_type::now();
    if (clock->waiting_since && now - *clock->waiting_since >= limit) {
      beast::error_code ignored;
      stream.socket().close(ignored);  // the pending read ends with an error
      co_return;
    }
    clock->timer.expires_at((clock->waiting_since ? *clock->waiting_since : now) + limit);
    (void)co_await clock->timer.async_wait(kTuple);
  }
}

// Watches for the peer's end while the handler of request `seq` runs. Started
// only once the handler has waited: one that answers at once costs no
// registration and no cancel.
void watch_peer_later(const std::shared_ptr<SessionHandle>& h, uint64_t seq,
                      std::shared_ptr<std::atomic<bool>> gone) {
  asio::post(h->stream->get_executor(), [h, seq, gone = std::move(gone)] {
    if (!h->alive || h->in_handler != seq) return;
    h->watching = true;
    const int fd = h->stream->socket().native_handle();
    h->stream->socket().async_wait(tcp::socket::wait_read, [gone, fd](const beast::error_code& wec) {
      char byte;
      if (!wec && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) gone->store(true);
    });
  });
}

}  // namespace

struct ApiServer::Impl {
  ServerOptions options;
  asio::thread_pool blocking;
  asio::thread_pool waiting;
  // One context per I/O thread, each connection on one of them: the
  // operations of a connection complete on the thread that started them,
  // with no hand-over (a wake-up of another thread) between them.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  size_t next_context = 0;  // accept loop only
  asio::io_context& ioc;    // the first: the listener's
  tcp::acceptor acceptor;
  Router router;
  std::optional<RequestGuard> guard;
  std::string bind_address;
  uint16_t port = 0;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};
  bool halted = false;  // left running work behind; never torn down
  std::mutex sessions_mu;
  std::unordered_set<std::shared_ptr<SessionHandle>> sessions;  // guarded by sessions_mu

  Impl(Router r, ServerOptions o)
      : options(std::move(o)),
        blocking(options.blocking_threads == 0 ? 1 : options.blocking_threads),
        waiting(options.waiting_threads == 0 ? 1 : options.waiting_threads),
        contexts(make_contexts(options.io_threads == 0 ? 1 : options.io_threads)),
        ioc(*contexts.front()),
        acceptor(ioc),
        router(std::move(r)) {}

  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  void stop_contexts() {
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  asio::awaitable<void> accept_loop();
  static bool peer_is_own_user(const auto& socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return false;
    const auto local = socket.local_endpoint(ec);
    if (ec) return false;
    auto a = peer.address();
    const bool loopback = a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                                              asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
    // Beyond loopback the owner cannot be known; such a bind was warned about.
    if (!loopback) return true;
    const auto uid = loopback_peer_uid(peer, local);
    if (!uid || *uid != ::geteuid()) {
      logger()->debug("refused a local connection from port {} (uid {})", peer.port(),
                      uid ? std::to_string(*uid) : std::string("unknown"));
      return false;
    }
    return true;
  }
  size_t open_sessions() {
    std::lock_guard lock(sessions_mu);
    return sessions.size();
  }
  // Closes the listening socket and the connections (each on its own strand,
  // so the sessions end by themselves and no frame is torn down
  // mid-operation); with `busy_too` false, those serving a request are left.
  void close_listener_and_sessions(bool busy_too);
  asio::awaitable<void> session(beast::tcp_stream stream);
  asio::awaitable<bool> write(beast::tcp_stream& stream, Response& r, http::verb method,
                              unsigned version, bool keep_alive);
};

void ApiServer::Impl::close_listener_and_sessions(bool busy_too) {
  asio::post(ioc, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
  });
  std::lock_guard lock(sessions_mu);
  for (const auto& h : sessions) {
    asio::post(h->stream->get_executor(), [h, busy_too] {
      if (!h->alive || (h->busy && !busy_too)) return;
      beast::error_code ignored;
      h->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      h->stream->socket().close(ignored);
    });
  }
}

asio::awaitable<void> ApiServer::Impl::accept_loop() {
  for (;;) {
    // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
    auto strand = asio::make_strand(*contexts[next_context++ % contexts.size()]);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      logger()->warn("accept failed: {}", ec.message());
      continue;
    }
    beast::error_code ignored;
    if (!peer_is_own_user(socket)) {
      // The API has no login: another user's process gets no answer.
      socket.close(ignored);
      continue;
    }
    if (open_sessions() >= options.max_connections) {
      // Past the cap a connection is closed unread: each one costs buffers.
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket.get_executor(), session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

// Writes a whole answer; false when the connection failed.
asio::awaitable<bool> ApiServer::Impl::write(beast::tcp_stream& stream, Response& r,
                                             http::verb method, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{r.status, version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (method == http::verb::head) {
    // The head of the GET answer, with its length but without its body.
    http::response<http::empty_body> head{std::move(res.base())};
    // A streamed answer's head carries the length its handler declared.
    if (!r.stream || head.find(http::field::content_length) == head.end()) head.content_length(r.body.size());
    auto [ec, n] = co_await http::async_write(stream, head, kTuple);
    co_return !ec;
  }
  res.body() = std::move(r.body);
  // A length the handler set (and got right) keeps its place among the
  // headers.
  const auto declared = res.find(http::field::content_length);
  if (declared == res.end() || declared->value() != std::to_string(res.body().size())) res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

asio::awaitable<void> ApiServer::Impl::session(beast::tcp_stream stream) {
  auto handle = std::make_shared<SessionHandle>();
  handle->stream = &stream;
  {
    std::lock_guard lock(sessions_mu);
    sessions.insert(handle);
  }
  struct Deregister {
    Impl* impl;
    std::shared_ptr<SessionHandle> h;
    ~Deregister() {
      h->alive = false;
      std::lock_guard lock(impl->sessions_mu);
      impl->sessions.erase(h);
    }
  } deregister{this, handle};
  if (stopped || draining) co_return;
  auto head_clock = std::make_shared<HeadClock>(stream.get_executor());
  struct StopClock {
    std::shared_ptr<HeadClock> c;
    ~StopClock() {
      c->alive = false;
      c->timer.cancel();
    }
  } stop_clock{head_clock};
  asio::co_spawn(stream.get_executor(), watch_head(head_clock, stream, options.head_timeout), asio::detached);
  beast::flat_buffer buffer;
  uint64_t seq = 0;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(kBodyLimit);

    head_clock->waiting_since = asio::steady_timer::clock_type::now();
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    head_clock->waiting_since.reset();
    if (ec) {
      Response refusal;
      if (ec == http::error::header_limit) refusal = head_too_large();
      else if (ec == http::error::body_limit) refusal = body_too_long();
      else if (is_malformed(ec))
        refusal = text_response(http::status::bad_request, "Invalid request: " + ec.message());
      else break;  // closed, reset or timed out
      co_await write(stream, refusal, http::verb::get, 11, false);
      break;
    }
    handle->busy = true;

    const auto& head = parser.get();
    // Two Host fields could be judged by one and routed by the other.
    if (head.count(http::field::host) > 1) {
      Response r = text_response(http::status::bad_request, "Invalid request: more than one Host field");
      co_await write(stream, r, head.method(), head.version(), false);
      break;
    }
    if (auto forbidden = guard->check(head.method(), field(head, http::field::host),
                                      field(head, http::field::origin))) {
      Response r = client_error_response(std::move(*forbidden));
      co_await write(stream, r, head.method(), head.version(), false);
      break;
    }

    if (!parser.is_done()) {
      if (auto expect = field(head, http::field::expect);
          expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, kTuple);
        if (cec) break;
      }
      // A body that trickles in must not hold the connection for ever.
      stream.expires_after(options.head_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      stream.expires_never();
      if (bec == beast::error::timeout) break;
      if (bec) {
        if (bec == http::error::body_limit) {
          Response r = body_too_long();
          co_await write(stream, r, head.method(), head.version(), false);
        } else if (bec != http::error::end_of_stream && bec != asio::error::eof &&
                   bec != asio::error::connection_reset) {
          Response r = body_unreadable(bec.message());
          co_await write(stream, r, head.method(), head.version(), false);
        }
        break;
      }
    }

    Request request;
    request.message = parser.release();
    split_target(std::string_view(request.message.target().data(), request.message.target().size()),
                 request.path, request.query);
    request.blocking = blocking.get_executor();
    request.waiting = waiting.get_executor();
    const http::verb method = request.message.method();
    const unsigned version = request.message.version();
    const bool keep_alive = request.message.keep_alive();

    // A client that leaves while its handler waits (a download queued or
    // waiting on a slow server) should not hold its connection until then.
    // A pipelined next request also wakes the wait; only an end counts.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    request.peer_gone = gone;
    handle->in_handler = ++seq;
    handle->watching = false;
    watch_peer_later(handle, seq, std::move(gone));

    Response response;
    try {
      response = co_await router.dispatch(request);
    } catch (const std::exception& e) {
      logger()->error("request {} {} failed: {}", std::string(http::to_string(method)),
                      cap_text(request.path), e.what());
      response = client_error_response(client::ClientError::server("internal error"));
    }
    handle->in_handler = 0;
    if (handle->watching) {
      beast::error_code ignored;
      stream.socket().cancel(ignored);  // ends the watch
    }

    if (response.stream && method != http::verb::head) {
      // A stream has no end of its own: a graceful stop closes it.
      handle->busy = false;
      if (draining) break;
      http::response<http::empty_body> res{response.status, version};
      if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
      for (const auto& [name, value] : response.headers) res.set(name, value);
      res.keep_alive(false);
      http::response_serializer<http::empty_body> sr{res};
      auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
      if (hec) break;
      try {
        co_await response.stream(stream);
      } catch (const std::exception& e) {
        logger()->error("stream {} ended: {}", cap_text(request.path), e.what());
      }
      break;
    }
    const bool keep = keep_alive && !draining;
    if (!co_await write(stream, response, method, version, keep)) break;
    handle->busy = false;
    if (!keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

client::ClientResult<std::unique_ptr<ApiServer>> ApiServer::start(Router router, ServerOptions options) {
  // Past the descriptor limit every accept would fail at once, again and
  // again; the cap keeps connections below it.
  const size_t files = raise_open_file_limit(options.max_connections + kReservedDescriptors);
  if (files != 0 && files < options.max_connections + kReservedDescriptors) {
    const size_t fits = files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
    logger()->warn("the open file limit ({}) leaves room for {} local API connections", files, fits);
    options.max_connections = std::max<size_t>(1, fits);
  }
  auto impl = std::make_unique<Impl>(std::move(router), std::move(options));
  const ServerOptions& o = impl->options;
  const std::string listen =
      o.listen_text.empty() ? fmt::format("{}:{}", o.bind_address, o.port) : o.listen_text;
  std::string host = o.bind_address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, o.port);
  } else {
    tcp::resolver resolver(impl->ioc);
    const auto found = resolver.resolve(host, std::to_string(o.port),
                                        tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (!ec) {
      for (const auto& r : found) endpoints.push_back(r.endpoint());
    }
  }
  std::string reason = "could not resolve to any address";
  bool bound = false;
  for (const auto& endpoint : endpoints) {
    ec = {};
    impl->acceptor.open(endpoint.protocol(), ec);
    // The takeover's own request leaves the port in TIME_WAIT.
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      bound = true;
      break;
    }
    reason = ec.message();
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  }
  if (!bound) return client::ClientError::server(fmt::format("failed to bind to {}: {}", listen, reason));
  const auto address = impl->acceptor.local_endpoint().address();
  impl->port = impl->acceptor.local_endpoint().port();
  impl->bind_address = address.to_string();
  impl->guard.emplace(impl->bind_address, impl->port);
  if (!peer_lookup_available())
    logger()->warn("the owner of a local connection cannot be looked up here (no /proc/net/tcp): "
                   "local connections will be refused");
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  for (auto& c : impl->contexts) {
    // A context that has no connection yet must not run out of work.
    impl->threads.emplace_back([c = c.get()] {
      auto work = asio::make_work_guard(*c);
      c->run();
    });
  }
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() {
  if (impl_->halted) {
    // Requests that ran over a graceful stop still use it: keep it for the
    // rest of the process (reachable, so leak checkers do not count it).
    // Never destroyed, not even at exit.
    static auto* mu = new std::mutex;
    static auto* kept = new std::vector<std::unique_ptr<Impl>>;
    std::lock_guard lock(*mu);
    kept->push_back(std::move(impl_));
    return;
  }
  stop();
}

uint16_t ApiServer::port() const { return impl_->port; }
const std::string& ApiServer::bind_address() const { return impl_->bind_address; }

bool ApiServer::graceful_stop(std::chrono::milliseconds grace) {
  if (impl_->stopped || impl_->draining.exchange(true)) return true;
  impl_->close_listener_and_sessions(/*busy_too=*/false);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      std::lock_guard lock(impl_->sessions_mu);
      if (impl_->sessions.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logger()->warn("requests still running {} ms after the stop; leaving them behind", grace.count());
      impl_->stopped = true;
      impl_->halted = true;
      impl_->stop_contexts();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return true;
}

void ApiServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  // A handler stuck in blocking work (an open dialog) is abandoned after a
  // grace period.
  impl_->close_listener_and_sessions(/*busy_too=*/true);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(impl_->sessions_mu);
      if (impl_->sessions.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->stop_contexts();
  impl_->blocking.stop();
  impl_->blocking.join();
  impl_->waiting.stop();
  impl_->waiting.join();
}

}  // namespace fenndb::api
