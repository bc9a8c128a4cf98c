// The engine timer task: runs the engine's timer tick (run_timer_tick: log
// sync, hot tail, header when due) every 100 ms, so that recent writes reach
// the disk also while no transaction ends.
//
//   start_engine_timer(io.get_executor(), engine);         // runs while the engine lives
//   start_engine_timer(io.get_executor(), engine, src.get_token());  // or until src.request_stop()
//
// The runtime only keeps the time: each tick runs on a pool of its own for
// blocking work (tick_pool_executor), never on the runtime's threads, since
// a tick syncs the file and takes blocking locks. The first tick is due as
// soon as the runtime gets to the task, later ones every 100 ms. A beat that
// comes while the previous tick still runs is made up once, right after it.
// The task holds the engine only weakly: it never keeps the engine alive,
// and it ends at the first beat that finds the engine gone or the stop
// requested (a running tick is never interrupted). A tick briefly holds the
// engine; when that is the last reference, the engine's shutdown runs there,
// on the pool. Nothing waits for the task; it also ends when its runtime is
// destroyed (a tick already handed to the pool still runs).
//
// Thread safety: the ticks run concurrently with every engine operation;
// run_timer_tick takes the engine's own locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// The process's pool (two threads) that runs the ticks; it lives until the
// process exits, which waits for a tick in progress.
boost::asio::any_io_executor tick_pool_executor();

namespace engine_timer_detail {

using Tick = std::function<void(StorageEngine&)>;

// The ticks handed to the pool for one task. Holds nothing of the runtime,
// so that the runtime may go while a tick runs.
struct TickSlot {
  std::mutex mu;
  bool running = false;  // a tick is on the pool
  bool again = false;    // a beat came meanwhile: one more tick after it
};

// Runs ticks on the pool until no beat is left over. The strong reference is
// dropped here, so a shutdown by the last reference runs on the pool too.
inline void run_ticks(const std::weak_ptr<StorageEngine>& engine, const Tick& tick,
                      const std::shared_ptr<TickSlot>& slot) {
  for (;;) {
    if (std::shared_ptr<StorageEngine> e = engine.lock()) tick(*e);
    std::lock_guard lock(slot->mu);
    if (!slot->again) {
      slot->running = false;
      return;
    }
    slot->again = false;
  }
}

template <class Timer>
class TimerTask : public std::enable_shared_from_this<TimerTask<Timer>> {
 public:
  // An empty `blocking` executor runs each tick on the runtime itself.
  TimerTask(const boost::asio::any_io_executor& runtime, boost::asio::any_io_executor blocking,
            std::weak_ptr<StorageEngine> engine, std::stop_token stop, Tick tick)
      : timer_(runtime),
        blocking_(std::move(blocking)),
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
    if (blocking_) {
      // Only looked at here: a strong reference taken on the runtime could
      // become the last one and run the shutdown on it.
      if (engine_.expired()) return;
      hand_to_pool();
    } else {
      std::shared_ptr<StorageEngine> engine = engine_.lock();
      if (!engine) return;
      tick_(*engine);
    }                             // the strong reference goes before the next wait
    next_ += kEngineTimerPeriod;  // a deadline already passed fires at once
    wait();
  }

  void hand_to_pool() {
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->running) {
        slot_->again = true;
        return;
      }
      slot_->running = true;
    }
    boost::asio::post(blocking_, [engine = engine_, tick = tick_, slot = slot_] {
      run_ticks(engine, tick, slot);
    });
  }

  Timer timer_;
  boost::asio::any_io_executor blocking_;
  std::weak_ptr<StorageEngine> engine_;
  std::stop_token stop_;
  Tick tick_;
  std::shared_ptr<TickSlot> slot_ = std::make_shared<TickSlot>();
  typename Timer::time_point next_{};
};

}  // namespace engine_timer_detail

// start_engine_timer over another timer type (a fake clock), another tick
// and another pool; an empty `blocking` runs the ticks on the runtime.
template <class Timer = boost::asio::steady_timer>
void TEST_start_engine_timer(const boost::asio::any_io_executor& runtime,
                             std::shared_ptr<StorageEngine> engine, std::stop_token stop,
                             engine_timer_detail::Tick tick,
                             boost::asio::any_io_executor blocking = {}) {
  if (!runtime) return;
  auto task = std::make_shared<engine_timer_detail::TimerTask<Timer>>(
      runtime, std::move(blocking), std::weak_ptr<StorageEngine>(engine), std::move(stop),
      std::move(tick));
  engine.reset();
  boost::asio::post(runtime, [task = std::move(task)] { task->start(); });
}

}  // namespace fenndb::engine
