/*
 * Builds the text of a desktop entry and installs or removes it in the user's autostart folder.
 * autostart_entry_path settles the location for both enable_autostart and disable_autostart, which
 * turn a missing configuration folder into an error. The text passes through two escaping layers,
 * first per argument and then over the whole Exec value.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/io_error.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace fenndb {

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / kAutostartEntryName;
}

std::string desktop_exec_argument(const std::string& arg, bool always_quote) {
  // The reserved characters of an Exec argument.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument must be quoted, or it would vanish between the blanks that separate its
  // neighbours.
  const bool quote = always_quote || arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Doubling applies with or without quotes, since a single % starts a field code in Exec: 50%
    // becomes 50%%.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

namespace {

// The string escaping of a Desktop Entry value.
std::string entry_string(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string autostart_entry_text(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::string exec = desktop_exec_argument(exe.string(), /*always_quote=*/true);
  for (const auto& a : args) exec += " " + desktop_exec_argument(a, false);
  // The order of the layers matters, as a reader undoes them in reverse. An argument a\b is quoted
  // as "a\\b", and entry_string then doubles each backslash, giving "a\\\\b" in the file.
  return fmt::format("[Desktop Entry]\nType=Application\nName=FennDB Client\nExec={}\n", entry_string(exec));
}

Result<void, std::string> enable_autostart(const std::vector<std::string>& args) {
  auto path = autostart_entry_path();
  if (!path) return std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  auto exe = current_executable_path();
  if (!exe) return exe.error();
  std::error_code ec;
  // A folder that already exists leaves ec clear, so enabling again simply replaces the entry.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fmt::format("failed to create {}: {}", path->parent_path().string(), ec.message());
  auto written = replace_file_atomically(*path, autostart_entry_text(*exe, args), AtomicWriteOptions{0644});
  if (!written) return written.error().message;
  return {};
}

Result<void, std::string> disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  if (std::remove(path->c_str()) != 0 && errno != ENOENT) {
    return fmt::format("failed to remove {}: {}", path->string(), IoError::from_errno(errno).message);
  }
  return {};
}

}  // namespace fenndb
