#include "platform/directory_picker.h"

#include <cstdlib>

#include "platform/launcher.h"

namespace fenndb {

bool desktop_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

Result<std::optional<std::string>, std::string> pick_directory_dialog() {
  if (!desktop_available()) return std::optional<std::string>();
  auto out = run_and_capture({"zenity", "--file-selection", "--directory", "--title=Select Directory"});
  // Cancelling, a missing zenity and a dialog that failed to appear all mean
  // no folder was chosen.
  if (!out) return std::optional<std::string>();
  std::string path = std::move(*out);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(path));
}

}  // namespace fenndb
