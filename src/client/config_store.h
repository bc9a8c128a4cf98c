// ConfigStore: config.yaml and the configuration the running client holds.
// The file is read once, by load_config at start-up; from then on the
// in-memory ClientConfig is the only source of truth and the file is only
// written (changes made by hand while the client runs are overwritten by its
// next save).
//
// Locking: one reader-writer lock guards the configuration. Readers take a
// full copy with config_snapshot and work on the copy without any lock.
// Writers take the write lock (lock_for_write or update_config), change the
// value, save it with save_config while still holding the lock, and release
// it; so file writes never overlap and each carries the whole configuration.
// The lock is a thread lock and the save blocks on the disk: async handlers
// run every store change (and, to keep I/O threads free, snapshots too) on
// the blocking pool.
//
// The file holds API keys: it is written 0600, atomically (temporary file,
// fsync, rename), and its contents are never logged.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "client/client_error.h"
#include "records/config_records.h"

namespace fenndb::client {

class ConfigStore {
 public:
  ConfigStore(std::filesystem::path path, records::ClientConfig config)
      : path_(std::move(path)), config_(std::move(config)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The configuration file path given to load_config, unchanged.
  const std::filesystem::path& path() const { return path_; }

  // The write lock and the value it guards. Change `config`, then call
  // save_config(store, config) before the guard ends.
  struct WriteGuard {
    std::unique_lock<std::shared_mutex> lock;
    records::ClientConfig& config;
  };
  WriteGuard lock_for_write() { return WriteGuard{std::unique_lock(mutex_), config_}; }

 private:
  friend ClientResult<records::ClientConfig> config_snapshot(const ConfigStore& store);

  const std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  records::ClientConfig config_;  // guarded by mutex_
};

// Reads the file at `path` (creating its folder first). A missing file gives
// the default configuration, written to the file at once; an empty file
// reads as the default and is left as it is. Errors, all Configuration:
//   "failed to create config directory {dir}: {os}";
//   "failed to read config at {path}: {os}" (also when the file's metadata
//     cannot be read for a reason other than its absence, or the text is not
//     UTF-8);
//   "failed to parse config at {path}: {reader}" (the file is not touched);
//   the errors of save_config for the default.
ClientResult<std::shared_ptr<ConfigStore>> load_config(const std::filesystem::path& path);

// Writes `config` to the store's path. Takes no lock: REQUIRES the caller
// to hold the store's write lock (or the store to be unshared). Errors,
// Configuration: "failed to serialize config: {}"; "failed to write config
// to {path}: {os}" (the old file is then intact).
ClientResult<void> save_config(const ConfigStore& store, const records::ClientConfig& config);

// A complete copy of the configuration, taken under the read lock. Never
// fails today; callers pass an error on unchanged.
ClientResult<records::ClientConfig> config_snapshot(const ConfigStore& store);

// Takes the write lock, runs `change` on the configuration, and saves the
// result when `change` succeeded. The change stays in memory when the save
// fails (the error is returned; the file keeps its old content until the
// next successful save). The error of `change` is returned unsaved.
ClientResult<void> update_config(ConfigStore& store,
                                 const std::function<ClientResult<void>(records::ClientConfig&)>& change);

}  // namespace fenndb::client
