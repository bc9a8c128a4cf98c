// Where the client keeps its files by default. The data folder is the
// user's configuration folder (XDG, see platform/known_folders.h) joined with
// "fenndb-client"; when no such folder can be named it is "fenndb-client"
// under the current directory. It holds config.yaml, preferences.yaml and
// state.fenndb. Nothing is created here: the paths are only named.
//
// Thread safety: as user_config_dir (reads the environment).
#pragma once

#include <filesystem>

namespace fenndb::client {

// Frozen: the folder and file names users and scripts find the files by.
inline constexpr const char* kDataFolderName = "fenndb-client";
inline constexpr const char* kConfigFileName = "config.yaml";
inline constexpr const char* kPreferencesFileName = "preferences.yaml";
inline constexpr const char* kStateDbFileName = "state.fenndb";

// The data folder.
std::filesystem::path config_dir();
std::filesystem::path default_config_path();
std::filesystem::path default_state_db_path();

// The folder of a file path: its parent, "." when it has none (a bare file
// name has the empty parent, which is returned as it is).
std::filesystem::path parent_folder(const std::filesystem::path& path);

}  // namespace fenndb::client
