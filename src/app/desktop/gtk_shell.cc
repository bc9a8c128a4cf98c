#include "app/desktop/gtk_shell.h"

#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>

#include "app/autostart_task.h"
#include "app/desktop/folder_chooser.h"
#include "app/desktop/gtk_main.h"
#include "app/desktop/tray.h"
#include "app/desktop/window.h"
#include "platform/log.h"

namespace fenndb::app {
namespace {

using desktop::on_main_loop;

constexpr const char* kClosedLine = "window closed with no tray to return to \u2014 shutting down gracefully";

std::string display_name() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

class GtkDesktopShell final : public DesktopShell {
 public:
  Result<void, std::string> open() override {
    const std::string name = display_name();
    if (name.empty()) return std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open display " + name;
    return {};
  }

  void install(api::Desktop& desktop) override {
    desktop.pick_directory = [chooser = chooser_] { return chooser->pick(); };
  }

  Result<int, std::string> run(DesktopSetup setup) override {
    // The watcher blocks on the two causes, on a thread of its own (left
    // behind when Quit ends the loop instead). Its handles go before it asks
    // the loop to end: start-up releases the runtime they listen on next.
    std::thread([handles = std::make_shared<ShutdownHandles>(setup.shutdown)]() mutable {
      watch_shutdown(*handles);
      handles.reset();
      on_main_loop([] { gtk_main_quit(); });
    }).detach();

    // An open chooser is answered (with no folder) as soon as shutting
    // down begins, so its request ends within the server's grace.
    auto close_choosers = [chooser = chooser_] { on_main_loop([chooser] { chooser->close_all(); }); };
    setup.shutdown.api->on_fire(close_choosers);
    setup.shutdown.interrupt->latch().on_fire(close_choosers);
    if (setup.shutdown.server_stop) setup.shutdown.server_stop->on_fire(close_choosers);

    GdkPixbuf* icon = desktop::decode_tray_image(desktop::embedded_icon_png());
    desktop::WindowInputs window_in;
    window_in.url = setup.window_url;
    window_in.visible = !setup.start_minimized;
    window_in.icon = icon;
    window_in.on_close = [this] {
      if (tray_ && tray_->shown()) return true;
      if (tray_) tray_->quit(kClosedLine);
      return false;
    };
    auto window = desktop::create_main_window(window_in);
    if (!window) {
      g_object_unref(icon);
      return window.error();
    }
    window_ = *window;
    chooser_->set_parent(window_);

    desktop::TrayInputs tray_in(setup.shutdown);
    tray_in.base_url = setup.window_url;
    tray_in.blocking = setup.blocking;
    tray_in.show_window = [this] { gtk_window_present(window_); };
    tray_in.exit = [this](int status) {
      status_ = status;
      gtk_main_quit();
    };
    tray_in.fallback_icon_dir = std::filesystem::path(g_get_user_data_dir()) / "fenndb-client" / "tray";
    auto tray = desktop::Tray::create(std::move(tray_in));
    g_object_unref(icon);
    if (!tray) return tray.error();
    tray_ = std::move(*tray);

    run_autostart_thread(AutostartInputs{platform_autostart(), setup.config, setup.autostart_enabled,
                                         setup.autostart_changed});
    gtk_main();
    chooser_->close_all();
    // Requests queued for the loop (a chooser asked for just now) get their
    // answer before the loop's state goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The tray holds shutdown handles on the runtime, which start-up
    // releases next.
    tray_.reset();
    return status_;
  }

 private:
  std::shared_ptr<desktop::FolderChooser> chooser_ = std::make_shared<desktop::FolderChooser>();
  GtkWindow* window_ = nullptr;
  std::unique_ptr<desktop::Tray> tray_;
  int status_ = 0;
};

}  // namespace

std::unique_ptr<DesktopShell> gtk_desktop_shell() { return std::make_unique<GtkDesktopShell>(); }

}  // namespace fenndb::app

// What the executable calls once it has loaded the shell's module.
extern "C" __attribute__((visibility("default"))) fenndb::app::DesktopShell* fenndb_desktop_shell_new() {
  return fenndb::app::gtk_desktop_shell().release();
}
