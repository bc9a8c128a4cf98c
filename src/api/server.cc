#include "api/server.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/error_response.h"
#include "api/guard.h"
#include "api/rejections.h"
#include "platform/log.h"

namespace fenndb::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
};

struct ApiServer::Impl {
  ServerOptions options;
  asio::thread_pool blocking;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  Router router;
  std::optional<RequestGuard> guard;
  std::string bind_address;
  uint16_t port = 0;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  std::mutex sessions_mu;
  std::unordered_set<std::shared_ptr<SessionHandle>> sessions;  // guarded by sessions_mu

  Impl(Router r, ServerOptions o)
      : options(std::move(o)),
        blocking(options.blocking_threads == 0 ? 1 : options.blocking_threads),
        ioc(static_cast<int>(options.io_threads == 0 ? 1 : options.io_threads)),
        acceptor(ioc),
        router(std::move(r)) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(beast::tcp_stream stream);
  asio::awaitable<bool> write(beast::tcp_stream& stream, Response& r, http::verb method,
                              unsigned version, bool keep_alive);
};

asio::awaitable<void> ApiServer::Impl::accept_loop() {
  for (;;) {
    // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
    auto strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      logger()->warn("accept failed: {}", ec.message());
      continue;
    }
    beast::error_code ignored;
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
  if (stopped) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(kBodyLimit);

    stream.expires_after(options.head_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      Response refusal;
      if (ec == http::error::header_limit) refusal = head_too_large();
      else if (ec == http::error::body_limit) refusal = body_too_long();
      else if (is_malformed(ec))
        refusal = text_response(http::status::bad_request, "Invalid request: " + ec.message());
      else break;  // closed, reset or timed out
      stream.expires_never();
      co_await write(stream, refusal, http::verb::get, 11, false);
      break;
    }
    stream.expires_never();

    const auto& head = parser.get();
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
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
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
    const http::verb method = request.message.method();
    const unsigned version = request.message.version();
    const bool keep_alive = request.message.keep_alive();

    Response response;
    try {
      response = co_await router.dispatch(request);
    } catch (const std::exception& e) {
      logger()->error("request {} {} failed: {}", std::string(http::to_string(method)),
                      cap_text(request.path), e.what());
      response = client_error_response(client::ClientError::server("internal error"));
    }

    if (response.stream && method != http::verb::head) {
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
    if (!co_await write(stream, response, method, version, keep_alive)) break;
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

client::ClientResult<std::unique_ptr<ApiServer>> ApiServer::start(Router router, ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(router), std::move(options));
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl->options.bind_address, ec);
  if (ec) {
    return client::ClientError::server(
        fmt::format("invalid bind address {}: {}", impl->options.bind_address, ec.message()));
  }
  const tcp::endpoint endpoint(address, impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return client::ClientError::server(
        fmt::format("failed to bind {}:{}: {}", impl->options.bind_address, impl->options.port, ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->bind_address = address.to_string();
  impl->guard.emplace(impl->bind_address, impl->port);
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  const size_t threads = impl->options.io_threads == 0 ? 1 : impl->options.io_threads;
  for (size_t i = 0; i < threads; ++i) impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() { stop(); }

uint16_t ApiServer::port() const { return impl_->port; }
const std::string& ApiServer::bind_address() const { return impl_->bind_address; }

void ApiServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [p = impl_.get()] {
    beast::error_code ignored;
    p->acceptor.close(ignored);
  });
  // Close every connection on its own strand and let the sessions end by
  // themselves, so no frame is torn down mid-operation; a handler stuck in
  // blocking work (an open dialog) is abandoned after a grace period.
  {
    std::lock_guard lock(impl_->sessions_mu);
    for (const auto& h : impl_->sessions) {
      asio::post(h->stream->get_executor(), [h] {
        if (!h->alive) return;
        beast::error_code ignored;
        h->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        h->stream->socket().close(ignored);
      });
    }
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(impl_->sessions_mu);
      if (impl_->sessions.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace fenndb::api
