/*
 * Lets a worker thread ask for a folder through a dialog that lives on the GTK main loop. pick()
 * queues the dialog's creation there and blocks on a future, which the dialog's signal handlers
 * fulfil. Queued functions and open dialogs share ownership of the state, so it outlives the
 * chooser object if need be. Calling pick() on the main loop would block the very loop that has to
 * answer it.
 */
#include "app/desktop/folder_chooser.h"

#include <future>
#include <mutex>
#include <vector>

#include "app/desktop/gtk_main.h"

namespace fenndb::app::desktop {

struct FolderChooser::Impl {
  std::mutex mu;
  bool closed = false;                                  // guarded by mu
  std::vector<GtkWidget*> open;                         // main loop only
  GtkWindow* parent = nullptr;                          // main loop only
};

namespace {

// The first answer wins: accepting gives the folder, then destroying the dialog gives none, and a
// second set_value would throw. The plain flag suffices because give() runs only on the main loop.
struct Pending {
  std::promise<std::optional<std::string>> answer;
  bool answered = false;
  void give(std::optional<std::string> folder) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(folder));
  }
};

}  // namespace

FolderChooser::FolderChooser() : impl_(std::make_shared<Impl>()) {}
FolderChooser::~FolderChooser() = default;

void FolderChooser::set_parent(GtkWindow* window) { impl_->parent = window; }

void FolderChooser::close_all() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  // Destroying a dialog sends it a "destroy", which answers none.
  auto open = impl_->open;
  // Walks a copy, since each "destroy" handler erases its dialog from the original list and would
  // invalidate the iteration.
  for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
}

Result<std::optional<std::string>, std::string> FolderChooser::pick() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return std::optional<std::string>();
  }
  auto pending = std::make_shared<Pending>();
  auto answer = pending->answer.get_future();
  on_main_loop([impl = impl_, pending] {
    // close_all() may have run since pick() made its own check. No lock is needed to read the flag
    // here, as it is written only on this thread.
    if (impl->closed) {
      pending->give(std::nullopt);
      return;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Select Directory", impl->parent,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    impl->open.push_back(dialog);
    struct Ctx {
      std::shared_ptr<Impl> impl;
      std::shared_ptr<Pending> pending;
    };
    auto* ctx = new Ctx{impl, pending};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       auto* c = static_cast<Ctx*>(p);
                       std::optional<std::string> folder;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // The name can be null even after accepting, which then counts as no
                         // folder. The string belongs to the caller, hence g_free.
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           folder = name;
                           g_free(name);
                         }
                       }
                       c->pending->give(std::move(folder));
                       // This runs the "destroy" handler, which deletes the context, so `c` must
                       // not be used afterwards.
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     ctx);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer p) {
                       auto* c = static_cast<Ctx*>(p);
                       std::erase(c->impl->open, d);
                       c->pending->give(std::nullopt);
                       delete c;
                     }),
                     ctx);
    gtk_widget_show(dialog);
  });
  return answer.get();
}

}  // namespace fenndb::app::desktop
