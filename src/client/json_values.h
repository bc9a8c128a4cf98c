// Small conversions into generic JSON values, for the request bodies and
// documents the sync passes and routes build.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "records/record.h"

namespace fenndb::client {

// A JSON array of strings, in list order.
records::JsonValue strings_to_json_array(std::span<const std::string> items);
// A JSON string holding a copy of `text`.
records::JsonValue string_to_json_value(std::string_view text);
// A JSON object with the same entries, in ascending key order.
records::JsonValue string_map_to_json_object(const std::map<std::string, records::JsonValue>& map);

}  // namespace fenndb::client
