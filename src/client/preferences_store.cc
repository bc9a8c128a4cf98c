/*
 * Loads preferences from YAML once and afterwards changes them through JSON merge patches. A patch
 * takes the held value to JSON, merges, parses the result back into the typed record, writes the
 * YAML file and only then replaces the value in memory. Failures return before that last step, so
 * readers taking snapshots see either the old preferences or ones already on disk.
 */
#include "client/preferences_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "client/data_folder.h"
#include "client/text_file.h"
#include "engine/json_merge_patch.h"
#include "platform/atomic_file.h"
#include "platform/private_dir.h"

namespace fenndb::client {
namespace {

bool only_whitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

ClientResult<std::shared_ptr<PreferencesStore>> load_preferences(
    const std::filesystem::path& config_folder) {
  const std::filesystem::path path = config_folder / kPreferencesFileName;
  struct stat st;
  // Asked before reading so that absence, the normal first start, can be told from a file that
  // exists but cannot be read. Only ENOENT gives defaults; a permission error is reported, since
  // defaults saved later would overwrite the user's file.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::make_shared<PreferencesStore>(path, records::UserPreferences{});
    return ClientError::configuration(fmt::format("failed to read preferences at {}: {}",
                                                  path.string(), IoError::from_errno(errno).message));
  }
  auto text = read_text_file(path);
  if (!text.ok()) {
    return ClientError::configuration(
        fmt::format("failed to read preferences at {}: {}", path.string(), text.error().message));
  }
  // Answered before the YAML reader sees the text, so a blank file counts as unset preferences and
  // not as a parse error.
  if (only_whitespace(*text)) {
    return std::make_shared<PreferencesStore>(path, records::UserPreferences{});
  }
  auto prefs = records::preferences_from_yaml(*text);
  if (!prefs.ok()) {
    return ClientError::configuration(fmt::format("failed to parse preferences at {}: {}",
                                                  path.string(), prefs.error().to_string()));
  }
  return std::make_shared<PreferencesStore>(path, std::move(*prefs));
}

ClientResult<void> save_preferences(const std::filesystem::path& path,
                                    const records::UserPreferences& prefs) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    (void)make_private_dirs(dir);  // the same failure shows below, in its words
    // A folder that already exists is no error here, so this also serves every later save.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return ClientError::configuration(
          fmt::format("failed to create preferences directory {}: {}", dir.string(), ec.message()));
    }
  }
  // The whole text is built before the file is touched, so a serialization failure leaves the old
  // file as it was.
  auto yaml = records::preferences_to_yaml(prefs);
  if (!yaml.ok()) {
    return ClientError::configuration(
        fmt::format("failed to serialize preferences: {}", yaml.error().message));
  }
  auto written = replace_file_atomically(path, *yaml);
  if (!written.ok()) {
    return ClientError::configuration(fmt::format("failed to write preferences to {}: {}",
                                                  path.string(), written.error().message));
  }
  return {};
}

records::UserPreferences preferences_snapshot(const PreferencesStore& store) {
  std::shared_lock lock(store.mutex_);
  return store.prefs_;
}

void merge_json_patch(records::JsonValue& target, const records::JsonValue& patch) {
  engine::apply_merge_patch(target, patch, engine::MergePatchMode::Full, 0);
}

ClientResult<records::UserPreferences> apply_preferences_patch(PreferencesStore& store,
                                                               const records::JsonValue& patch) {
  // Taken before the current value is read: two patches merging from the same starting value would
  // otherwise lose the first one's change.
  std::unique_lock lock(store.mutex_);
  records::JsonValue merged = records::preferences_to_json(store.prefs_);
  merge_json_patch(merged, patch);
  // The merge works on untyped JSON and accepts any shape; this parse is what rejects a patch that
  // leaves a field with an unusable value.
  auto next = records::preferences_from_json(merged);
  if (!next.ok()) {
    return ClientError::bad_request(
        fmt::format("preferences patch produced invalid state: {}", next.error().to_string()));
  }
  // Returns here on failure, with prefs_ not yet assigned.
  FENNDB_TRY(save_preferences(store.path_, *next));
  store.prefs_ = *next;
  return std::move(*next);
}

}  // namespace fenndb::client
