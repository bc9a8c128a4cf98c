/*
 * Runs an io_context on its own threads beside a blocking pool, and stops both in order.
 */
#include "app/runtime.h"

namespace fenndb::app {

Runtime::Runtime(size_t io_threads, size_t blocking_threads)
    : work_(boost::asio::make_work_guard(ioc_)), pool_(blocking_threads == 0 ? 1 : blocking_threads) {
  for (size_t i = 0; i < (io_threads == 0 ? 1 : io_threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  work_.reset();
  // Makes run() return with tasks still suspended; otherwise the joins below could wait forever.
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.join();
}

}  // namespace fenndb::app
