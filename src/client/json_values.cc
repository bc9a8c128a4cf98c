/*
 * Copies the input into a new JSON value; array and object results start from an explicit empty
 * container, so an empty list or map gives [] or {} rather than null.
 */
#include "client/json_values.h"

namespace fenndb::client {

records::JsonValue strings_to_json_array(std::span<const std::string> items) {
  records::JsonValue out = records::JsonValue::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

records::JsonValue string_to_json_value(std::string_view text) {
  return records::JsonValue(std::string(text));
}

records::JsonValue string_map_to_json_object(const std::map<std::string, records::JsonValue>& map) {
  records::JsonValue out = records::JsonValue::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace fenndb::client
