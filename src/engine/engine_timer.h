// The engine timer task: runs the engine's timer tick (run_timer_tick: log
// sync, hot tail, header when due) on an async runtime every 100 ms, so that
// recent writes reach the disk also while no transaction ends.
//
//   start_engine_timer(io.get_executor(), engine);         // runs while the engine lives
//   start_engine_timer(io.get_executor(), engine, src.get_token());  // or until src.request_stop()
//
// The first tick runs as soon as the runtime gets to the task; later ticks
// follow every 100 ms, and ticks missed while one was running are made up
// at once. Between ticks the task holds the engine only weakly: it never
// keeps the engine alive, and it ends at the first tick that finds the
// engine gone or the stop requested (a running tick is never interrupted).
// Nothing waits for the task; it also ends when its runtime is destroyed.
//
// Thread safety: the task runs on the runtime's threads, concurrently with
// every engine operation; run_timer_tick takes the engine's own locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "engine/storage_engine.h"

namespace fenndb::engine {

constexpr std::chrono::milliseconds kEngineTimerPeriod{100};

// Starts the timer task for `engine` on `runtime`. The call takes over one
// reference to the engine and keeps none. An empty executor (no runtime)
// starts nothing and is not an error: the engine then runs without its
// periodic flush. Never fails; the task's outcome is not reported.
void start_engine_timer(const boost::asio::any_io_executor& runtime,
                        std::shared_ptr<StorageEngine> engine, std::stop_token stop = {});

namespace engine_timer_detail {

using Tick = std::function<void(StorageEngine&)>;

template <class Timer>
class TimerTask : public std::enable_shared_from_this<TimerTask<Timer>> {
 public:
  TimerTask(const boost::asio::any_io_executor& runtime, std::weak_ptr<StorageEngine> engine,
            std::stop_token stop, Tick tick)
      : timer_(runtime),
        engine_(std::move(engine)),
        stop_(std::move(stop)),
        tick_(std::move(tick)) {}

  // The first deadline is now: the first tick does not wait.
  void start() {
    next_ = Timer::clock_type::now();
    wait();
  }

 private:
  void wait() {
    timer_.expires_at(next_);
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      self->on_tick(ec);
    });
  }

  void on_tick(const boost::system::error_code& ec) {
    if (ec) return;  // the runtime is shutting down
    if (stop_.stop_requested()) return;
    {
      std::shared_ptr<StorageEngine> engine = engine_.lock();
      if (!engine) return;
      tick_(*engine);
    }                             // the strong reference goes before the next wait
    next_ += kEngineTimerPeriod;  // a deadline already passed fires at once
    wait();
  }

  Timer timer_;
  std::weak_ptr<StorageEngine> engine_;
  std::stop_token stop_;
  Tick tick_;
  typename Timer::time_point next_{};
};

}  // namespace engine_timer_detail

// start_engine_timer over another timer type (a fake clock) and another
// tick, for tests.
template <class Timer = boost::asio::steady_timer>
void TEST_start_engine_timer(const boost::asio::any_io_executor& runtime,
                             std::shared_ptr<StorageEngine> engine, std::stop_token stop,
                             engine_timer_detail::Tick tick) {
  if (!runtime) return;
  auto task = std::make_shared<engine_timer_detail::TimerTask<Timer>>(
      runtime, std::weak_ptr<StorageEngine>(engine), std::move(stop), std::move(tick));
  engine.reset();
  boost::asio::post(runtime, [task = std::move(task)] { task->start(); });
}

}  // namespace fenndb::engine
