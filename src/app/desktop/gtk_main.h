// Small helpers of the GTK shell: running a function on the GTK main loop
// from any thread, and the folders WebKit keeps its data in.
#pragma once

#include <filesystem>
#include <functional>

namespace fenndb::app::desktop {

// Queues `fn` on the default main context (always as an idle source, never
// run on the calling thread). Safe from any thread.
void on_main_loop(std::function<void()> fn);

// "$XDG_DATA_HOME/fenndb-client/webview" and "$XDG_CACHE_HOME/fenndb-client"
// (GLib's rules for the two folders).
std::filesystem::path webview_data_dir();
std::filesystem::path webview_cache_dir();

}  // namespace fenndb::app::desktop
