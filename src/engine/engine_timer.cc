#include "engine/engine_timer.h"

namespace fenndb::engine {

void start_engine_timer(const boost::asio::any_io_executor& runtime,
                        std::shared_ptr<StorageEngine> engine, std::stop_token stop) {
  TEST_start_engine_timer<boost::asio::steady_timer>(runtime, std::move(engine), std::move(stop),
                                                     [](StorageEngine& e) { e.run_timer_tick(); });
}

}  // namespace fenndb::engine
