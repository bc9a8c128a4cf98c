// GtkDesktopShell: desktop mode on GTK. open() runs gtk_init_check (errors:
// "no display: neither DISPLAY nor WAYLAND_DISPLAY is set", "cannot open
// display {name}"). run() starts the shutdown watcher, makes the window
// "main" (hidden with --start-minimized) and the tray, starts the
// start-at-login thread and runs the GTK main loop until a shutdown
// sequence asks it to end.
//
// Closing the window hides it while a notification area shows the tray;
// without one, closing runs Quit's sequence, so the client never lingers
// with no way back.
//
// Thread safety: the DesktopShell contract (main thread).
#pragma once

#include <memory>

#include "app/desktop_shell.h"

namespace fenndb::app {

std::unique_ptr<DesktopShell> gtk_desktop_shell();

}  // namespace fenndb::app

// The module's entry (kDesktopModuleEntry): gtk_desktop_shell(), released
// to the caller.
extern "C" fenndb::app::DesktopShell* fenndb_desktop_shell_new();
