// The desktop's folder chooser, titled "Select Directory", with no starting
// folder and no owner window.
//
// Answers the chosen folder, none when the user cancelled, the dialog could
// not be shown, or there is no desktop (neither DISPLAY nor WAYLAND_DISPLAY
// is set), and an error text only when the chooser failed in an unexpected
// way. On this platform the chooser is "zenity --file-selection --directory"
// when zenity is installed; without it the answer is none.
//
// Thread safety: blocks until the dialog closes; call it off the I/O threads.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace fenndb {

bool desktop_available();

Result<std::optional<std::string>, std::string> pick_directory_dialog();

}  // namespace fenndb
