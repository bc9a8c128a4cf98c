// PreferencesStore: preferences.yaml (the web UI's remembered state) and the
// preferences the running client holds. The file lies in the folder of the
// configuration file; it is read once at start-up and written only by an
// accepted patch (start-up never creates it).
//
// Locking: one reader-writer lock guards the value. preferences_snapshot
// copies under the read lock; apply_preferences_patch holds the write lock
// across the merge, the file write and the replacement, so patches apply one
// at a time and the file and the value always change together. The lock is
// a thread lock and the write blocks on the disk: async handlers run patches
// on the blocking pool.
//
// The file is replaced atomically (temporary file, fsync, rename).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "client/client_error.h"
#include "records/preference_records.h"

namespace fenndb::client {

class PreferencesStore {
 public:
  PreferencesStore(std::filesystem::path path, records::UserPreferences prefs)
      : path_(std::move(path)), prefs_(std::move(prefs)) {}
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend records::UserPreferences preferences_snapshot(const PreferencesStore& store);
  friend ClientResult<records::UserPreferences> apply_preferences_patch(
      PreferencesStore& store, const records::JsonValue& patch);

  const std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  records::UserPreferences prefs_;  // guarded by mutex_
};

// `config_folder` joined with "preferences.yaml" (an empty folder: the
// current directory). A missing file, an empty one or one of whitespace only
// gives the defaults; nothing is written. Errors, Configuration:
//   "failed to read preferences at {path}: {os}" (also for bytes that are
//     not UTF-8, a folder, or metadata that cannot be read for a reason other
//     than absence);
//   "failed to parse preferences at {path}: {reader}".
ClientResult<std::shared_ptr<PreferencesStore>> load_preferences(
    const std::filesystem::path& config_folder);

// Creates the file's folder and replaces the file. Errors, Configuration:
// "failed to create preferences directory {dir}: {os}"; "failed to serialize
// preferences: {}"; "failed to write preferences to {path}: {os}".
ClientResult<void> save_preferences(const std::filesystem::path& path,
                                    const records::UserPreferences& prefs);

records::UserPreferences preferences_snapshot(const PreferencesStore& store);

// RFC 7396: an object patch merges key by key (null removes, objects merge
// recursively, anything else replaces); any other patch replaces the target.
void merge_json_patch(records::JsonValue& target, const records::JsonValue& patch);

// Merges `patch` into the JSON form of the current preferences, reads the
// result back, saves it and makes it current; returns a copy. Errors, the
// stored value unchanged: BadRequest "preferences patch produced invalid
// state: {reader}" (nothing written); the errors of save_preferences.
ClientResult<records::UserPreferences> apply_preferences_patch(PreferencesStore& store,
                                                               const records::JsonValue& patch);

}  // namespace fenndb::client
