// The clock of the relationship loops: the time their timers count in and
// the wait of a loop on its wake-up signal. The runner uses the steady
// clock; tests hand in a clock they move by hand, so the minutes of the
// retry and periodic timers pass at once.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "sync/channel.h"

namespace fenndb::sync {

class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() const = 0;
  // Returns when signal.generation differs from `seen` or now() >= deadline
  // (or spuriously; the caller checks again).
  virtual void wait(LoopSignal& signal, uint64_t seen, time_point deadline) = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait(LoopSignal& signal, uint64_t seen, time_point deadline) override {
    std::unique_lock lock(signal.mu);
    signal.cv.wait_until(lock, deadline, [&] { return signal.generation != seen; });
  }
};

std::shared_ptr<LoopClock> steady_loop_clock();

}  // namespace fenndb::sync
