#include "engine/engine_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace fenndb::engine {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, so that no assertion depends on how fast
// the machine runs.
struct FakeClock {
  using rep = int64_t;
  using period = std::milli;
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(now_ms.load())); }
  static inline std::atomic<int64_t> now_ms{0};
};

// The runtime wakes at least every millisecond of real time to look at the
// fake clock again.
struct FakeWaitTraits {
  static FakeClock::duration to_wait_duration(const FakeClock::duration& d) {
    return std::clamp(d, FakeClock::duration(0), FakeClock::duration(1));
  }
  static FakeClock::duration to_wait_duration(const FakeClock::time_point& t) {
    return to_wait_duration(t - FakeClock::now());
  }
};

using FakeTimer = boost::asio::basic_waitable_timer<FakeClock, FakeWaitTraits>;

class EngineTimerTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = create();
    ASSERT_TRUE(engine_);
    FakeClock::now_ms = 1000;
  }

  void start(std::stop_token stop = {}) {
    TEST_start_engine_timer<FakeTimer>(
        io_.get_executor(), engine_, std::move(stop),
        [this](StorageEngine&) { ticks_.push_back(FakeClock::now_ms.load()); });
  }
  // Runs the runtime until `n` ticks ran, for at most two seconds.
  bool run_until_ticks(size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (ticks_.size() < n && std::chrono::steady_clock::now() < give_up) io_.run_for(2ms);
    return ticks_.size() == n;
  }
  // Runs the runtime until it has no more work (the task ended), for at
  // most two seconds.
  bool run_until_done() {
    io_.run_for(2s);
    return io_.stopped();
  }

  std::shared_ptr<StorageEngine> engine_;
  boost::asio::io_context io_;
  std::vector<int64_t> ticks_;  // the fake time of each tick
};

TEST_F(EngineTimerTest, TicksAtOnceThenEveryPeriodMakingUpMissedTicks) {
  start();
  ASSERT_TRUE(run_until_ticks(1));
  EXPECT_EQ(ticks_, std::vector<int64_t>{1000});  // no time had to pass

  FakeClock::now_ms = 1099;
  io_.run_for(20ms);
  EXPECT_EQ(ticks_.size(), 1u);
  FakeClock::now_ms = 1100;
  ASSERT_TRUE(run_until_ticks(2));

  FakeClock::now_ms = 1450;  // the ticks due at 1200, 1300 and 1400 come at once
  ASSERT_TRUE(run_until_ticks(5));
  io_.run_for(20ms);
  EXPECT_EQ(ticks_, (std::vector<int64_t>{1000, 1100, 1450, 1450, 1450}));
}

TEST_F(EngineTimerTest, HoldsTheEngineWeaklyAndEndsWhenItIsGone) {
  start();
  EXPECT_EQ(engine_.use_count(), 1);
  ASSERT_TRUE(run_until_ticks(1));
  EXPECT_EQ(engine_.use_count(), 1);

  std::weak_ptr<StorageEngine> watch = engine_;
  engine_.reset();
  EXPECT_TRUE(watch.expired());
  FakeClock::now_ms += 100;
  EXPECT_TRUE(run_until_done());
  EXPECT_EQ(ticks_.size(), 1u);
}

TEST_F(EngineTimerTest, StopSignalEndsItWithoutAnotherTick) {
  std::stop_source stop;
  start(stop.get_token());
  ASSERT_TRUE(run_until_ticks(1));
  stop.request_stop();
  FakeClock::now_ms += 100;
  EXPECT_TRUE(run_until_done());
  EXPECT_EQ(ticks_.size(), 1u);
  EXPECT_EQ(engine_.use_count(), 1);
}

TEST_F(EngineTimerTest, WithoutARuntimeStartsNothing) {
  start_engine_timer(boost::asio::any_io_executor(), engine_);
  EXPECT_EQ(engine_.use_count(), 1);  // the handed-over reference is released
  EXPECT_TRUE(run_until_done());      // nothing was posted anywhere
}

// The real timer runs the engine's tick: recent index entries reach the
// hot tail without any transaction ending.
TEST_F(EngineTimerTest, RealTimerFlushesTheHotTail) {
  start_engine_timer(io_.get_executor(), engine_);
  std::thread runtime([this] { io_.run_for(10s); });
  ASSERT_TRUE(engine_->store_entry(EntryType::Chunk, key_of(1), Bytes{1, 2, 3}).ok());
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (engine_->TEST_unsaved_hot_entries() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(engine_->TEST_unsaved_hot_entries(), 0u);
  engine_.reset();
  runtime.join();
  EXPECT_TRUE(io_.stopped());  // the task ended with the engine, long before 10 s
}

// With a pool the runtime only keeps the time: the tick runs on a pool
// thread, the runtime stays free while it runs, and a tick that holds the
// last reference shuts the engine down there.
TEST_F(EngineTimerTest, TicksRunOnThePoolAndTheLastReferenceEndsThere) {
  boost::asio::thread_pool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool ticking = false;
  bool release = false;
  std::thread::id tick_thread;
  TEST_start_engine_timer<FakeTimer>(
      io_.get_executor(), engine_, {},
      [&](StorageEngine&) {
        std::unique_lock lock(mu);
        tick_thread = std::this_thread::get_id();
        ticking = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      },
      pool.get_executor());
  // The runtime runs on this thread until the first tick is on the pool.
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < give_up) {
    io_.run_for(2ms);
    std::lock_guard lock(mu);
    if (ticking) break;
  }
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(ticking);
    EXPECT_NE(tick_thread, std::this_thread::get_id());
  }
  // While the tick blocks, the runtime goes on with other work, and beats
  // that come meanwhile do not queue more ticks.
  bool other_work = false;
  boost::asio::post(io_, [&] { other_work = true; });
  FakeClock::now_ms += 1000;
  io_.run_for(20ms);
  EXPECT_TRUE(other_work);

  std::weak_ptr<StorageEngine> watch = engine_;
  engine_.reset();
  EXPECT_FALSE(watch.expired());  // the running tick holds it
  {
    std::lock_guard lock(mu);
    release = true;
    ticking = false;
  }
  cv.notify_all();
  pool.wait();  // the one made-up tick, then the pool is idle
  EXPECT_TRUE(watch.expired());
  FakeClock::now_ms += 100;
  EXPECT_TRUE(run_until_done());
}

}  // namespace
}  // namespace fenndb::engine
