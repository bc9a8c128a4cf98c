/*
 * Puts the icon and menu into the notification area and turns menu choices into work off the main
 * loop. create() decodes the image, writes it to a file, builds the menu and hands both to the
 * indicator. A pause request runs on the blocking pool and quitting on its own thread; both report
 * back through on_main_loop, so the flags in Impl need no lock. The request holds only a weak
 * reference to Impl and the quit thread only copies, so neither keeps the tray alive.
 */
#include "app/desktop/tray.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

// AppIndicator's own header uses GTK calls GLib marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "api/static_files.h"
#include "app/desktop/gtk_main.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/private_dir.h"
#include "remote/http_client.h"

namespace fenndb::api {
std::span<const UiFile> desktop_icon_table();
}

namespace fenndb::app::desktop {

namespace {

constexpr const char* kPauseLabel = "Pause All Sync";
constexpr const char* kResumeLabel = "Resume All Sync";
constexpr std::chrono::seconds kToggleTimeout{30};

}  // namespace

// Without an "icon.png" entry the result is an empty view, which decode_tray_image turns into its
// white pixel.
std::string_view embedded_icon_png() {
  for (const auto& f : api::desktop_icon_table()) {
    if (f.path == "icon.png") return f.data;
  }
  return {};
}

GdkPixbuf* decode_tray_image(std::string_view png) {
  // The loader draws what it has of a cut-off file without an error; every
  // whole PNG ends in the same IEND chunk.
  constexpr std::string_view kEnd("IEND\xAE\x42\x60\x82", 8);
  GdkPixbufLoader* loader = png.ends_with(kEnd) ? gdk_pixbuf_loader_new_with_type("png", nullptr) : nullptr;
  GdkPixbuf* image = nullptr;
  if (loader) {
    const bool fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Closed even after a failed write, because GdkPixbufLoader expects a close before its last
    // reference goes. Closing also finishes the decoding, so its result counts as much as the
    // write's.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf it returns; the extra reference keeps the image alive past the
    // unref below.
    if (fed && closed && gdk_pixbuf_loader_get_pixbuf(loader)) image = g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
  }
  if (image) return image;
  // A new pixbuf's memory is not initialised, so the fill is what makes this one pixel opaque
  // white.
  GdkPixbuf* white = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gdk_pixbuf_fill(white, 0xFFFFFFFFu);
  return white;
}

struct Tray::Impl : std::enable_shared_from_this<Tray::Impl> {
  explicit Impl(TrayInputs inputs) : in(std::move(inputs)) {}
  TrayInputs in;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* open_item = nullptr;
  GtkWidget* pause_item = nullptr;
  GtkWidget* quit_item = nullptr;
  std::filesystem::path icon_file;
  // The state the menu entry stands for, changed only in toggled() after a successful answer.
  bool paused = false;
  // Set by toggle() and cleared by toggled(), so at most one request is out at a time.
  bool in_flight = false;
  // Never cleared: once quitting has begun, later calls to quit() return at once.
  bool quitting = false;
  bool shown = false;

  void toggle();
  void toggled(bool was_paused, std::string error);
  void quit(std::string_view line);
};

void Tray::Impl::toggle() {
  if (in_flight) return;
  in_flight = true;
  // Fixed at the moment of the choice: it picks the URL here and, handed back to toggled(), the
  // state that follows.
  const bool was_paused = paused;
  const std::string url = in.base_url + (was_paused ? "/api/v1/sync/resume-all" : "/api/v1/sync/pause-all");
  // Off the main loop: the window stays responsive for the up to 30 s the
  // request may take.
  boost::asio::post(in.blocking, [weak = weak_from_this(), url, was_paused] {
    remote::HttpClientOptions options;
    options.timeout = kToggleTimeout;
    options.direct_to_loopback = true;
    remote::HttpClient client(options);
    remote::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::make_shared<const std::string>();
    auto answer = client.send(request);
    // Stays empty for a status from 200 to 299. A 503 becomes "HTTP 503", and a request that got
    // no answer carries the client's description.
    std::string error;
    if (!answer) error = answer.error().description();
    else if (answer->status < 200 || answer->status > 299) error = fmt::format("HTTP {}", answer->status);
    // toggled() changes a GTK label and the flags, so it has to run on the main loop. If the tray
    // is gone by then, lock() gives null and the answer is dropped.
    on_main_loop([weak, was_paused, error] {
      if (auto self = weak.lock()) self->toggled(was_paused, error);
    });
  });
}

void Tray::Impl::toggled(bool was_paused, std::string error) {
  // Cleared before the error check, so that after a failure the user can choose the entry again.
  in_flight = false;
  auto logger = log::get(kAppLogTarget);
  if (!error.empty()) {
    logger->error("failed to toggle sync: {}", error);
    return;
  }
  paused = !was_paused;
  // The label names what the next choice will do, not the current state: while paused it reads
  // "Resume All Sync".
  gtk_menu_item_set_label(GTK_MENU_ITEM(pause_item), paused ? kResumeLabel : kPauseLabel);
  logger->info("sync {}", paused ? "paused" : "resumed");
}

// Shared by the menu's Quit and Tray::quit. The first caller's line is the one logged; a later
// call neither logs nor starts a second sequence.
void Tray::Impl::quit(std::string_view line) {
  if (quitting) return;
  quitting = true;
  log::get(kAppLogTarget)->info("{}", line);
  // The thread gets its own copies of the handles and of exit and never touches Impl. It is
  // detached because the main loop, where exit must run, cannot wait for it.
  std::thread([handles = std::make_shared<ShutdownHandles>(in.shutdown), exit = in.exit]() mutable {
    shutdown_from_tray(*handles);
    // Released before the loop ends: its runtime goes right after.
    handles.reset();
    on_main_loop([exit] { exit(0); });
  }).detach();
}

namespace {

std::filesystem::path icon_dir(const std::filesystem::path& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute value is used: "/run/user/1000" gives "/run/user/1000/fenndb-client", while
  // an empty or relative one selects the fallback.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "fenndb-client";
  return fallback;
}

Result<std::filesystem::path, std::string> write_icon(GdkPixbuf* image, const std::filesystem::path& dir) {
  auto folder = PrivateDir::create(dir);
  if (!folder) return folder.error().message;
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(image, &bytes, &size, "png", &error, nullptr)) {
    // The message is copied first, as g_error_free releases the text it points to.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return "the tray icon could not be encoded: " + text;
  }
  const auto path = dir / "fenndb-client.png";
  auto written = replace_file_atomically(path, std::string_view(bytes, size), AtomicWriteOptions{0600});
  // The encoded buffer belongs to this function, so it is freed before the result is looked at,
  // which covers both outcomes.
  g_free(bytes);
  if (!written) return written.error().message;
  return path;
}

// The handler receives `self` as a raw pointer that holds no reference. ~Tray destroys the menu,
// and the items with it, before it lets go of Impl.
GtkWidget* menu_item(GtkWidget* menu, const char* label, void (*handler)(GtkMenuItem*, gpointer), Tray::Impl* self) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(handler), self);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void on_open(GtkMenuItem*, gpointer p) {
  auto* self = static_cast<Tray::Impl*>(p);
  if (self->in.show_window) self->in.show_window();
}
void on_pause(GtkMenuItem*, gpointer p) { static_cast<Tray::Impl*>(p)->toggle(); }
void on_quit(GtkMenuItem*, gpointer p) { static_cast<Tray::Impl*>(p)->quit(kTrayQuitLine); }

// The indicator reports here when a notification host appears or goes away; until the first report
// `shown` stays false.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer p) {
  static_cast<Tray::Impl*>(p)->shown = connected;
}

}  // namespace

Result<std::unique_ptr<Tray>, std::string> Tray::create(TrayInputs in) {
  auto impl = std::make_shared<Impl>(std::move(in));
  GdkPixbuf* image = decode_tray_image(impl->in.png);
  // The file has to exist before the indicator is made, since the indicator is given a path rather
  // than the image.
  auto icon = write_icon(image, icon_dir(impl->in.fallback_icon_dir));
  g_object_unref(image);
  if (!icon) return "the tray icon could not be written: " + icon.error();
  impl->icon_file = *icon;

  impl->menu = gtk_menu_new();
  // Turns the menu's floating reference into one the tray owns, which ~Tray drops.
  g_object_ref_sink(impl->menu);
  Impl* self = impl.get();
  impl->open_item = menu_item(impl->menu, "Open FennDB Client", on_open, self);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
  impl->pause_item = menu_item(impl->menu, kPauseLabel, on_pause, self);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
  impl->quit_item = menu_item(impl->menu, "Quit", on_quit, self);
  // New menu items start out hidden; without this call the menu would open empty.
  gtk_widget_show_all(impl->menu);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The icon as a file path, not a name in a theme folder: with a theme
  // folder, the library's fallback for desktops without a notification host
  // reads past the end of GTK's search path.
  impl->indicator = app_indicator_new("fenndb-client", impl->icon_file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return std::string("the tray icon could not be made");
  app_indicator_set_title(impl->indicator, "FennDB Client");
  // Connected before the status becomes active, so that a host answering the activation is
  // noticed.
  g_signal_connect(impl->indicator, "connection-changed", G_CALLBACK(on_connection_changed), self);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_secondary_activate_target(impl->indicator, impl->open_item);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// The indicator goes first because it uses the menu. Destroying the menu takes its items and their
// handlers away, and the unref then gives back the reference taken in create().
Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

bool Tray::shown() const { return impl_->shown; }
void Tray::quit(std::string_view line) { impl_->quit(line); }
const std::filesystem::path& Tray::icon_file() const { return impl_->icon_file; }

// Activation emits the same signal as a real choice, so the real handlers run. Any id other than
// "open" or "pause" selects Quit and starts the shutdown sequence.
void Tray::TEST_choose(std::string_view id) {
  GtkWidget* item = id == "open" ? impl_->open_item : id == "pause" ? impl_->pause_item : impl_->quit_item;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

std::string Tray::TEST_pause_label() const { return gtk_menu_item_get_label(GTK_MENU_ITEM(impl_->pause_item)); }

}  // namespace fenndb::app::desktop
