/*
 * Changes case and splits text into words with ICU's character data. Case mapping goes through
 * UTF-16 and back, while the word functions walk the UTF-8 in place with one shared loop that
 * hands a callback each character's byte range. One splitter copies the characters out; the other
 * returns views into the caller's buffer, which must outlive them.
 */
#include "engine/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace fenndb::engine {
namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

bool is_alphanumeric(UChar32 c) {
  // The N mask takes in letter-like and other numbers as well as decimal digits, so "½" counts.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Calls `f(start, end, code point)` for each character of valid UTF-8.
template <class F>
void each_char(std::string_view text, F f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the character, so the loop needs no step of its own.
    U8_NEXT(s, i, n, c);
    f(static_cast<size_t>(start), static_cast<size_t>(i), c);
  }
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // The root locale keeps the result independent of the host's default locale.
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::vector<std::vector<std::string>> alphanumeric_words(std::string_view text) {
  std::vector<std::vector<std::string>> words;
  bool in_word = false;
  each_char(text, [&](size_t start, size_t end, UChar32 c) {
    if (!is_alphanumeric(c)) {
      in_word = false;
      return;
    }
    // Opened at the first character, so a run of separators makes no empty word.
    if (!in_word) words.emplace_back();
    in_word = true;
    words.back().emplace_back(text.substr(start, end - start));
  });
  return words;
}

std::vector<std::string_view> whitespace_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = 0;
  bool in_word = false;
  each_char(text, [&](size_t start, size_t end, UChar32 c) {
    if (u_isUWhiteSpace(c)) {
      if (in_word) words.push_back(text.substr(word_start, start - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = start;
      in_word = true;
    }
  });
  // A word that runs to the end has no space after it to close it.
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

bool has_alphabetic(std::string_view text) {
  bool found = false;
  each_char(text, [&](size_t, size_t, UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) found = true;
  });
  return found;
}

}  // namespace fenndb::engine
