/*
 * Names the folders from environment variables: each lookup takes the specific variable first, and
 * the XDG ones then build on HOME.
 */
#include "platform/known_folders.h"

#include <cstdlib>

namespace fenndb {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // The first character decides, so an empty value is refused along with a relative one.
  if (v == nullptr || *v != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
  if (auto dir = absolute_env(variable)) return dir;
  // With HOME=/home/u and no usable XDG_STATE_HOME, user_state_dir answers /home/u/.local/state.
  if (auto home = absolute_env("HOME")) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_state_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path temp_dir() {
  if (auto dir = absolute_env("TMPDIR")) return *dir;
  return "/tmp";
}

}  // namespace fenndb
