// Runtime: the client's one async runtime: I/O threads running an
// io_context and a pool for blocking work.
//
// shutdown() stops the I/O threads (tasks still suspended are dropped with
// the runtime), then waits for blocking work in progress; completions that
// arrive after the stop are never run.
//
// Thread safety: executor() and blocking() from any thread; shutdown() from
// one (also called by the destructor).
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace fenndb::app {

class Runtime {
 public:
  explicit Runtime(size_t io_threads = 2, size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }
  void shutdown();

 private:
  // Declared first, destroyed last: the pool's late completions are queued
  // here and dropped with it.
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool pool_;
  bool down_ = false;
};

}  // namespace fenndb::app
