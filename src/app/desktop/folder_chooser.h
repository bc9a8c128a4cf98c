// The folder chooser of desktop mode: a GTK dialog "Select Directory" on the
// main loop, transient for the window "main" when there is one. Called from
// the routes' blocking pool; blocks that thread until the dialog closes.
// Answers the chosen folder, or none when the user cancelled or the main
// loop ended first.
//
// Thread safety: pick() from any thread but the main loop's; set_parent()
// and close_all() on the main loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "platform/result.h"

namespace fenndb::app::desktop {

class FolderChooser {
 public:
  FolderChooser();
  ~FolderChooser();

  Result<std::optional<std::string>, std::string> pick();
  void set_parent(GtkWindow* window);
  // Answers none to every open chooser (the main loop is ending).
  void close_all();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fenndb::app::desktop
