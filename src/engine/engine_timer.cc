#include "engine/engine_timer.h"

#include <boost/asio/thread_pool.hpp>

namespace fenndb::engine {

boost::asio::any_io_executor tick_pool_executor() {
  // Destroyed at exit, after waiting for a tick in progress; ticks still
  // queued then are dropped (they hold the engines only weakly).
  static boost::asio::thread_pool pool(2);
  return pool.get_executor();
}

void start_engine_timer(const boost::asio::any_io_executor& runtime,
                        std::shared_ptr<StorageEngine> engine, std::stop_token stop) {
  TEST_start_engine_timer<boost::asio::steady_timer>(
      runtime, std::move(engine), std::move(stop), [](StorageEngine& e) { e.run_timer_tick(); },
      tick_pool_executor());
}

}  // namespace fenndb::engine
