// The preference records: what the web UI asks the client to remember for it
// (the state of its file browser), kept in preferences.yaml and served and
// patched as JSON by the local API. The client stores the values and checks
// nothing about them.
//
// preferences.yaml is the YAML form of UserPreferences (yaml_form.h). The
// JSON text of the local API keeps declaration order; preferences_to_json
// gives a JSON value (keys sorted) that a merge patch is applied to, and
// preferences_from_json reads the patched value back, in the object form or
// the positional form, with the reader's rules: a removed optional field is
// absent, a removed defaulted field takes its default.
//
// Thread safety: plain values (a copy is a deep copy) and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml_writer.h"

namespace fenndb::records {

// One open tab of the file browser. Only `id` is required; the array form
// may end after it.
struct FileBrowserTab {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> view_mode;
  std::optional<int64_t> page_size;
  std::optional<int64_t> preview_height;
  std::optional<std::string> relationship_id;
  std::optional<std::string> relationship_name;
  bool operator==(const FileBrowserTab&) const = default;
};
constexpr auto describe(std::type_identity<FileBrowserTab>) {
  using R = FileBrowserTab;
  return record<R>("FileBrowserTab", field("id", &R::id), field("name", &R::name, kOmissible),
                   field("path", &R::path, kOmissible),
                   field("view_mode", &R::view_mode, kOmissible),
                   field("page_size", &R::page_size, kOmissible),
                   field("preview_height", &R::preview_height, kOmissible),
                   field("relationship_id", &R::relationship_id, kOmissible),
                   field("relationship_name", &R::relationship_name, kOmissible));
}

// A default-constructed FileBrowserPrefs holds the defaults: no open default,
// hidden entries not shown, no tabs, no active tab, counter 0.
struct FileBrowserPrefs {
  std::optional<std::string> open_default;
  bool show_hidden = false;
  std::vector<FileBrowserTab> tabs;
  std::optional<std::string> active_tab_id;
  int64_t tab_counter = 0;
  bool operator==(const FileBrowserPrefs&) const = default;
};
constexpr auto describe(std::type_identity<FileBrowserPrefs>) {
  using R = FileBrowserPrefs;
  return record<R>("FileBrowserPrefs", field("open_default", &R::open_default, kOmissible),
                   field("show_hidden", &R::show_hidden, kDefaulted),
                   field("tabs", &R::tabs, kDefaulted),
                   field("active_tab_id", &R::active_tab_id, kOmissible),
                   field("tab_counter", &R::tab_counter, kDefaulted));
}

// The root of preferences.yaml; default-constructed it is the defaults.
struct UserPreferences {
  FileBrowserPrefs file_browser;
  bool operator==(const UserPreferences&) const = default;
};
constexpr auto describe(std::type_identity<UserPreferences>) {
  return record<UserPreferences>("UserPreferences",
                                 field("file_browser", &UserPreferences::file_browser, kDefaulted));
}

// preferences.yaml.
Result<UserPreferences, ReadError> preferences_from_yaml(std::string_view text);
Result<std::string, WriteError> preferences_to_yaml(const UserPreferences& prefs);

// The compact JSON body of the preferences routes, keys in declaration order.
std::string preferences_json_text(const UserPreferences& prefs);
// The JSON value a merge patch is applied to, and reading the result back.
JsonValue preferences_to_json(const UserPreferences& prefs);
Result<UserPreferences, ReadError> preferences_from_json(const JsonValue& value);

}  // namespace fenndb::records
