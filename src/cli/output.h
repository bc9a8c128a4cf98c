// What every printer of the command line shares: the JSON output rule, the
// lookups that fall back to fixed texts, and columns padded by characters.
//
// Answers are generic JSON values (nlohmann::json keeps object members in
// key order, so printed JSON is sorted by key).
//
// Thread safety: pure functions; printers write to the stream they are given.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fenndb::cli {

// The whole value as JSON indented by two spaces and a newline; an empty
// line when it cannot be written (text that is not UTF-8).
void print_json(std::ostream& out, const nlohmann::json& value);

// The member `key` of an object when it is a string, else `fallback`.
std::string text_member(const nlohmann::json& object, std::string_view key, std::string_view fallback = "");

// The member `key` when it is a non-negative integer, else 0.
uint64_t count_member(const nlohmann::json& object, std::string_view key);

// Whether the member `key` is a non-negative integer.
bool has_count(const nlohmann::json& object, std::string_view key);

// Whether the member `key` is the boolean true.
bool true_member(const nlohmann::json& object, std::string_view key);

// The number of Unicode characters of UTF-8 `text`.
size_t text_width(std::string_view text);

// `text` padded on the right with spaces to `width` Unicode characters;
// longer text is never cut.
std::string pad(std::string_view text, size_t width);

}  // namespace fenndb::cli
