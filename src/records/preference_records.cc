/*
 * Binds the generic YAML and JSON readers and writers to UserPreferences, so that callers use
 * plain functions without including those templates; each function forwards to one template, and
 * no state is kept between calls.
 */
#include "records/preference_records.h"

#include "records/json_form.h"
#include "records/yaml_form.h"

namespace fenndb::records {

Result<UserPreferences, ReadError> preferences_from_yaml(std::string_view text) {
  return from_yaml<UserPreferences>(text);
}

Result<std::string, WriteError> preferences_to_yaml(const UserPreferences& prefs) {
  return to_yaml(prefs);
}

std::string preferences_json_text(const UserPreferences& prefs) { return to_json(prefs); }

JsonValue preferences_to_json(const UserPreferences& prefs) { return to_json_value(prefs); }

Result<UserPreferences, ReadError> preferences_from_json(const JsonValue& value) {
  return from_json_value<UserPreferences>(value);
}

}  // namespace fenndb::records
