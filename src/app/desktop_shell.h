// DesktopShell: where the window and tray of desktop mode plug in. run()
// owns the main thread until the application exits and returns the exit
// status.
//
// The null shell (the only one so far) has no window: it logs so, then runs
// the desktop shutdown watcher (watch_shutdown) and exits with status 0 once
// that has run, on an interrupt or the API's shutdown request.
//
// Thread safety: run() is called once, on the main thread.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/shutdown.h"
#include "client/config_store.h"

namespace fenndb::app {

struct DesktopSetup {
  boost::asio::any_io_executor runtime;
  std::string window_url;  // "http://{bound address}"
  boost::asio::ip::tcp::endpoint bound;
  bool start_minimized = false;
  ShutdownHandles shutdown;
  std::shared_ptr<client::ConfigStore> config;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual int run(DesktopSetup setup) = 0;
};

std::unique_ptr<DesktopShell> null_desktop_shell();

}  // namespace fenndb::app
