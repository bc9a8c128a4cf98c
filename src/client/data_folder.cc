#include "client/data_folder.h"

#include "platform/known_folders.h"

namespace fenndb::client {

std::filesystem::path config_dir() {
  const std::filesystem::path base = user_config_dir().value_or(".");
  return base / kDataFolderName;
}

std::filesystem::path default_config_path() { return config_dir() / kConfigFileName; }

std::filesystem::path default_state_db_path() { return config_dir() / kStateDbFileName; }

std::filesystem::path parent_folder(const std::filesystem::path& path) {
  // An empty path and a bare root have no parent at all.
  if (path.relative_path().empty()) return ".";
  return path.parent_path();
}

}  // namespace fenndb::client
