/*
 * Loads a YAML configuration into a shared store and writes it back whole. load_config creates the
 * parent folder and looks for the file, then either saves the defaults or parses the text; a
 * failure at any step becomes a Configuration error. After that, readers copy the value under the
 * shared lock, while update_config holds the exclusive lock across both the change and the save.
 * save_config locks nothing itself, which lets update_config call it with the non-recursive mutex
 * already held.
 */
#include "client/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/private_dir.h"
#include "client/text_file.h"

namespace fenndb::client {
namespace {

constexpr mode_t kConfigFileMode = 0600;  // the file holds API keys

enum class FileState { kMissing, kPresent };

// Only "no such file" counts as missing; any other failure to look at the
// file is an error, so that a file we cannot see is never replaced by the
// defaults.
Result<FileState, IoError> probe(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::kPresent;
  if (errno == ENOENT) return FileState::kMissing;
  return IoError::from_errno(errno);
}

ClientResult<void> create_parent(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name such as "config.yaml" has an empty parent, so there is no folder to create.
  if (dir.empty()) return {};
  std::error_code ec;
  (void)make_private_dirs(dir);  // the same failure shows below, in its words
  // An existing folder is no error here, so this passes when the call above has already made it.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return ClientError::configuration(
        fmt::format("failed to create config directory {}: {}", dir.string(), ec.message()));
  }
  return {};
}

}  // namespace

ClientResult<std::shared_ptr<ConfigStore>> load_config(const std::filesystem::path& path) {
  FENNDB_TRY(create_parent(path));
  auto state = probe(path);
  if (!state.ok()) {
    return ClientError::configuration(
        fmt::format("failed to read config at {}: {}", path.string(), state.error().message));
  }
  if (*state == FileState::kMissing) {
    auto store = std::make_shared<ConfigStore>(path, records::ClientConfig{});
    // No other thread can see the store yet, so saving without its lock is allowed.
    FENNDB_TRY(save_config(*store, records::ClientConfig{}));
    return store;
  }
  auto text = read_text_file(path);
  if (!text.ok()) {
    return ClientError::configuration(
        fmt::format("failed to read config at {}: {}", path.string(), text.error().message));
  }
  auto config = records::config_from_yaml(*text);
  if (!config.ok()) {
    return ClientError::configuration(
        fmt::format("failed to parse config at {}: {}", path.string(), config.error().to_string()));
  }
  return std::make_shared<ConfigStore>(path, std::move(*config));
}

ClientResult<void> save_config(const ConfigStore& store, const records::ClientConfig& config) {
  auto yaml = records::config_to_yaml(config);
  if (!yaml.ok()) {
    return ClientError::configuration(
        fmt::format("failed to serialize config: {}", yaml.error().message));
  }
  auto written = replace_file_atomically(store.path(), *yaml, {.mode = kConfigFileMode});
  if (!written.ok()) {
    return ClientError::configuration(fmt::format("failed to write config to {}: {}",
                                                  store.path().string(), written.error().message));
  }
  return {};
}

ClientResult<records::ClientConfig> config_snapshot(const ConfigStore& store) {
  std::shared_lock lock(store.mutex_);
  // The copy is made before the lock is released, because locals are destroyed after the return
  // value is built.
  return store.config_;
}

ClientResult<void> update_config(
    ConfigStore& store, const std::function<ClientResult<void>(records::ClientConfig&)>& change) {
  ConfigStore::WriteGuard guard = store.lock_for_write();
  // The callback edits the live value, not a copy, so edits made before it returns an error stay
  // in memory. It must not call config_snapshot on this store, since this thread already holds the
  // mutex.
  FENNDB_TRY(change(guard.config));
  return save_config(store, guard.config);
}

}  // namespace fenndb::client
