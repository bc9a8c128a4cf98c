// The window "main": a GtkWindow titled "FennDB Client", 1200 x 850 (at
// least 900 x 650), holding a WebKitWebView on the UI's URL.
//
// The page gets, at document start, a script that keeps the web view's own
// context menu shut and puts the desktop's one command at
// `window.fennDesktop.invoke(command, args)` (a promise): only
// "open_external_url" with a text `url` is handled (app/open_external_url.h);
// anything else is rejected with an error text. Links with target "_blank"
// to http(s), mailto: or tel: go to the desktop's opener, never into a
// window.
//
// The window stays on the UI's origin: no navigation elsewhere, no file://
// access, no inspector, and commands only while the page shown is the UI's.
// Website data lives under webview_data_dir(), the cache under
// webview_cache_dir(). A finished load is logged at debug: "window loaded
// {uri}".
//
// Thread safety: main loop only.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "platform/result.h"

namespace fenndb::app::desktop {

struct WindowInputs {
  std::string url;  // "http://{bound address}"
  bool visible = true;
  GdkPixbuf* icon = nullptr;  // not owned; may be null
  // Asked when the user closes the window; true keeps it open (hidden).
  std::function<bool()> on_close;
};

// The window, owned by GTK (destroyed with the main loop's end).
Result<GtkWindow*, std::string> create_main_window(const WindowInputs& in);

}  // namespace fenndb::app::desktop
