/*
 * Hands work to the GTK main loop as one-shot idle sources and builds WebKit's folder paths.
 */
#include "app/desktop/gtk_main.h"

#include <glib.h>

namespace fenndb::app::desktop {

void on_main_loop(std::function<void()> fn) {
  using Fn = std::function<void()>;
  // The function is moved to the heap; GLib calls the last callback to delete it once the source
  // is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

std::filesystem::path webview_data_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / "fenndb-client" / "webview";
}

std::filesystem::path webview_cache_dir() { return std::filesystem::path(g_get_user_cache_dir()) / "fenndb-client"; }

}  // namespace fenndb::app::desktop
