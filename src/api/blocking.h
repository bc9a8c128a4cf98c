// Running blocking work (engine calls, file writes, child processes, dialogs)
// off the I/O threads: the calling coroutine suspends while `fn` runs on the
// blocking pool and resumes on its own executor with the result (or with the
// exception `fn` threw).
//
// REQUIRES: the result type is default-constructible and movable.
#pragma once

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenndb::api {

namespace blocking_detail {

// Runs `f` on the calling thread and hands its result, or what it threw, to
// `handler` on the handler's own executor.
template <class R, class Handler, class F>
void run_and_complete(Handler handler, F f) {
  std::exception_ptr error;
  R result{};
  try {
    result = f();
  } catch (...) {
    error = std::current_exception();
  }
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::dispatch(ex, [h = std::move(handler), error, result = std::move(result)]() mutable {
    std::move(h)(error, std::move(result));
  });
}

}  // namespace blocking_detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F>;
  namespace asio = boost::asio;
  // Not a coroutine lambda: the work is a plain callable posted to the pool,
  // whose result is dispatched back to the waiting coroutine.
  auto initiate = [pool](auto handler, F f) {
    asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable {
      blocking_detail::run_and_complete<R>(std::move(h), std::move(f));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

// As run_blocking, on a thread of its own: for work as long as a whole sync
// pass, which must hold no pool thread while it runs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F fn) {
  using R = std::invoke_result_t<F>;
  namespace asio = boost::asio;
  auto initiate = [](auto handler, F f) {
    std::thread([h = std::move(handler), f = std::move(f)]() mutable {
      blocking_detail::run_and_complete<R>(std::move(h), std::move(f));
    }).detach();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace fenndb::api
