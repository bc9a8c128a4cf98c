// The tray: an AppIndicator "fenndb-client" titled "FennDB Client" with the
// menu "Open FennDB Client", separator, "Pause All Sync" / "Resume All
// Sync", separator, "Quit". The middle click (secondary activation) opens
// the window too; a click opens the menu.
//
// Pause: POST {base}/api/v1/sync/pause-all (resume-all once paused), on the
// blocking pool with a 30 s limit, never through a proxy. Only a 2xx answer
// flips the entry: it then reads "Resume All Sync" (or "Pause All Sync") and
// "sync paused" (or "sync resumed") is logged. Otherwise "failed to toggle
// sync: {error}" or "failed to toggle sync: HTTP {status}" (error level) and
// nothing changes. A choice while a request is out is ignored. The tray's
// own record starts unpaused at every start; it does not follow the runners.
//
// Quit: logs "quit requested from tray — shutting down gracefully" and runs
// shutdown_from_tray on a thread of its own; once that is done, `exit(0)`
// runs on the main loop. A second Quit is ignored.
//
// The icon: the embedded PNG (a 1 x 1 white image when it does not decode),
// written at creation to "fenndb-client.png" in a private folder (0700):
// "$XDG_RUNTIME_DIR/fenndb-client", or "{data folder}/tray" when that is
// unset.
//
// Thread safety: create, the handlers and every member run on the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include <gtk/gtk.h>

#include "app/shutdown.h"
#include "platform/result.h"

namespace fenndb::app::desktop {

// A new reference; never null.
GdkPixbuf* decode_tray_image(std::string_view png);
std::string_view embedded_icon_png();

struct TrayInputs {
  explicit TrayInputs(ShutdownHandles handles) : shutdown(std::move(handles)) {}
  std::string base_url;  // "http://{bound address}"
  boost::asio::any_io_executor blocking;
  ShutdownHandles shutdown;
  std::function<void()> show_window;
  std::function<void(int status)> exit;  // ends the main loop
  std::string_view png = embedded_icon_png();
  std::filesystem::path fallback_icon_dir;  // used without XDG_RUNTIME_DIR
};

class Tray {
 public:
  static Result<std::unique_ptr<Tray>, std::string> create(TrayInputs in);
  ~Tray();

  // Whether a notification area shows the indicator (its host said so).
  bool shown() const;
  // Quit's sequence, logged with `line` (the tray's own line for Quit).
  void quit(std::string_view line);

  const std::filesystem::path& icon_file() const;

  // The menu entries as the user would choose them: "open", "pause", "quit".
  void TEST_choose(std::string_view id);
  std::string TEST_pause_label() const;

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

inline constexpr const char* kTrayQuitLine = "quit requested from tray \u2014 shutting down gracefully";

}  // namespace fenndb::app::desktop
