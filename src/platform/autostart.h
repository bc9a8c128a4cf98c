// Start at login on the free desktop: one XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/fenndb-client.desktop" ($HOME/.config when the
// variable is unset), that starts the running executable with given
// arguments.
//
//   enable_autostart(args)  writes the entry atomically, mode 0644:
//                           Type=Application, Name=FennDB Client, and Exec=
//                           the executable (/proc/self/exe) and `args`.
//   disable_autostart()     removes that one file; an absent file is success.
//
// Exec quoting follows the Desktop Entry rules: an argument is double-quoted
// when it holds a reserved character (the executable always is), with ",
// `, $ and \ escaped by a backslash inside the quotes; % is doubled; then the
// value gets the file's own string escaping (\\, \n, \t, \r). A path with
// blanks or quotes is never split or run as anything else.
//
// Errors are text: "no configuration folder (neither XDG_CONFIG_HOME nor
// HOME is set)", the executable's, and the OS error with the path.
//
// Thread safety: any thread; reads the environment on each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fenndb {

inline constexpr const char* kAutostartEntryName = "fenndb-client.desktop";

std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text for `exe` and `args`.
std::string autostart_entry_text(const std::filesystem::path& exe, const std::vector<std::string>& args);

// One argument as it stands in Exec= (before the file's string escaping).
std::string desktop_exec_argument(const std::string& arg, bool always_quote);

Result<void, std::string> enable_autostart(const std::vector<std::string>& args);
Result<void, std::string> disable_autostart();

}  // namespace fenndb
