// The Unicode text rules of the field indexes, through ICU: full case
// mapping in the root locale, and the character classes that split values
// into words. Index keys are made with them, so they are part of the index
// format.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenndb::engine {

// REQUIRES for all: `text` is valid UTF-8.
std::string unicode_upper(std::string_view text);  // "straße" -> "STRASSE"
std::string unicode_lower(std::string_view text);

// Maximal runs of alphanumeric characters (Alphabetic, or general category
// N), each a list of its characters in UTF-8; everything else separates.
std::vector<std::vector<std::string>> alphanumeric_words(std::string_view text);

// Maximal runs of characters that are not White_Space.
std::vector<std::string_view> whitespace_words(std::string_view text);

// Whether `text` holds at least one Alphabetic character.
bool has_alphabetic(std::string_view text);

}  // namespace fenndb::engine
