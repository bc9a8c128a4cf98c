// DesktopShell: where the window and tray of desktop mode plug in.
//
//   open()     opens the display, on the main thread, before the lock is
//              taken: a start that cannot show a window ends (exit 101)
//              without taking over a running instance. The error is the
//              reason.
//   install()  puts the shell's own services into the routes' desktop seam
//              (the folder chooser), before the router is built.
//   run()      owns the main thread until the application exits and returns
//              its exit status; an error (no window or tray could be made)
//              means exit 101. The shell starts the desktop shutdown watcher
//              (watch_shutdown) itself; a sequence that has run fires
//              `setup.shutdown.done`, and start-up runs the after-exit
//              sequence only when none has.
//
// no_desktop_shell(): the shell of a build without GTK; open() fails with
// "this build has no desktop". unusable_desktop_shell(reason): one whose
// open() fails with `reason`.
//
// module_desktop_shell(image): the GTK shell, built as a module that the
// executable carries (`image`) and loads only here, so that a headless run
// never maps GTK, WebKitGTK or AppIndicator. The module exports
// kDesktopModuleEntry, which makes a shell (owned by the caller). When it
// cannot be loaded, open() fails with "cannot load fenndb-desktop: {why}".
//
// Thread safety: every member is called once, on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/app_state.h"
#include "api/notify.h"
#include "app/shutdown.h"
#include "client/config_store.h"
#include "platform/result.h"

namespace fenndb::app {

struct DesktopSetup {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;  // the runtime's pool for blocking work
  std::string window_url;                 // "http://{bound address}"
  boost::asio::ip::tcp::endpoint bound;
  bool start_minimized = false;
  ShutdownHandles shutdown;
  std::shared_ptr<client::ConfigStore> config;
  std::shared_ptr<std::atomic<bool>> autostart_enabled;
  std::shared_ptr<api::Notify> autostart_changed;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual Result<void, std::string> open() = 0;
  virtual void install(api::Desktop& desktop) {}
  virtual Result<int, std::string> run(DesktopSetup setup) = 0;
};

std::unique_ptr<DesktopShell> no_desktop_shell();
std::unique_ptr<DesktopShell> unusable_desktop_shell(std::string reason);

inline constexpr const char* kDesktopModuleName = "fenndb-desktop";
inline constexpr const char* kDesktopModuleEntry = "fenndb_desktop_shell_new";
using DesktopModuleEntry = DesktopShell* (*)();
std::unique_ptr<DesktopShell> module_desktop_shell(std::span<const uint8_t> image);

}  // namespace fenndb::app
