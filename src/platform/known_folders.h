// The per-user folders of the desktop platform, as this system maps them on a
// free desktop (XDG Base Directory rules). Every caller that needs "the
// user's local application data", "roaming application data" or "the
// temporary folder" asks here, so the mapping lives in one place:
//
//   local application data    user_state_dir()   $XDG_STATE_HOME, else $HOME/.local/state
//   roaming application data  user_data_dir()    $XDG_DATA_HOME,  else $HOME/.local/share
//   configuration             user_config_dir()  $XDG_CONFIG_HOME, else $HOME/.config
//   temporary folder          temp_dir()         $TMPDIR, else /tmp
//
// An XDG variable counts only when it is set to an absolute path (the XDG
// rules say relative values are ignored); $HOME likewise. With neither, the
// folder is unknown (none). The folders are only named here, never created:
// callers that write into them create what they need (see private_dir.h).
//
// The environment is read on every call. Thread safety: safe as long as no
// thread changes the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>

namespace fenndb {

std::optional<std::filesystem::path> user_state_dir();
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_config_dir();
// Never empty: falls back to /tmp.
std::filesystem::path temp_dir();

}  // namespace fenndb
