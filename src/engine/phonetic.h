// The phonetic codes of one word: American Soundex, and a primary and an
// alternate code of the engine's own simplified Metaphone (at most four
// characters; not the published Double Metaphone rules). Index files hold
// these codes, so the rules are frozen.
//
// Every encoder upper-cases the word first (full Unicode upper-casing, so ß
// gives SS) and then keeps only the letters A to Z. A word without such
// letters gives the empty code.
//
//   soundex("Robert") == "R163"   metaphone_primary("Backer") == "PKKR"
//   metaphone_alternate("Schmidt") == "SMTT" (primary "XMTT")
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenndb::engine {

// The letters A to Z of `word` after Unicode upper-casing, in order.
std::string phonetic_letters(std::string_view word);

std::string soundex(std::string_view word);
std::string metaphone_primary(std::string_view word);
// Only words whose letters begin with SCH have one: S and the primary code
// without its first character, cut to four; none when that equals the
// primary code or the primary code is empty.
std::optional<std::string> metaphone_alternate(std::string_view word);

}  // namespace fenndb::engine
