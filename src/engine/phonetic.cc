/*
 * Reduces a word to its letters A to Z, then codes them in one pass from left to right. Soundex
 * carries only the previous digit between letters, while the primary metaphone code asks a step
 * function at each position what to append and how far to move. That function sees the letters on
 * both sides, including those already consumed. The alternate code is built from the finished
 * primary one.
 */
#include "engine/phonetic.h"

#include "engine/unicode_text.h"

namespace fenndb::engine {
namespace {

// Letters without a digit give the NUL character, not '0', so soundex can tell them from a code
// digit.
char soundex_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V': return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
    case 'D': case 'T': return '3';
    case 'L': return '4';
    case 'M': case 'N': return '5';
    case 'R': return '6';
    default: return 0;
  }
}

bool is_vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

// One step of the primary code: the letters appended and the advance.
struct Step {
  // Points at a string literal and is empty for a silent letter.
  const char* out;
  // At least 1 in every rule, which is what ends the loop in metaphone_primary.
  size_t advance;
};

// Reading past the end gives 0, which equals no letter, so the rules look ahead without bounds
// checks. Only a reference is held: the string must outlive this object.
class Letters {
 public:
  explicit Letters(const std::string& s) : s_(s) {}
  char at(size_t i) const { return i < s_.size() ? s_[i] : 0; }
  bool one_of(size_t i, std::string_view set) const {
    const char c = at(i);
    return c != 0 && set.find(c) != std::string_view::npos;
  }
  size_t size() const { return s_.size(); }

 private:
  const std::string& s_;
};

// Letters coded alike whether doubled or not: the letter, advancing past a
// following copy of it.
Step doubled(const Letters& l, size_t i, const char* out) {
  return {out, l.at(i + 1) == l.at(i) ? size_t{2} : size_t{1}};
}

Step metaphone_step(const Letters& l, size_t i, size_t code_len) {
  const char c = l.at(i);
  const char next = l.at(i + 1);
  const char prev = i == 0 ? 0 : l.at(i - 1);
  switch (c) {
    case 'A': case 'E': case 'I': case 'O': case 'U':
      return {i == 0 ? "A" : "", 1};
    case 'B': return doubled(l, i, "P");
    case 'C':
      if (l.one_of(i + 1, "EIY")) return {"S", 2};
      if (next == 'H') return {"X", 2};
      if (next == 'C') return {"K", l.one_of(i + 2, "EI") ? size_t{1} : size_t{2}};
      return {"K", 1};
    case 'D':
      if (next == 'G' && l.one_of(i + 2, "EIY")) return {"J", 3};
      return doubled(l, i, "T");
    case 'F': return doubled(l, i, "F");
    case 'G':
      if (l.one_of(i + 1, "EIY") && prev != 'G') return {"J", 2};
      // Silent after a vowel, so NIGHT gives NT.
      if (next == 'H') return {(i == 0 || !is_vowel(prev)) ? "K" : "", 2};
      if (next == 'N') return {"", 2};
      if (next == 'G' && i != 0) return {"", 2};
      return doubled(l, i, "K");
    case 'H':
      return {(is_vowel(next) && (prev == 0 || !is_vowel(prev))) ? "H" : "", 1};
    case 'J': return doubled(l, i, "J");
    case 'K': return {"K", prev == 'C' ? size_t{2} : size_t{1}};
    case 'L': return doubled(l, i, "L");
    case 'M': return doubled(l, i, "M");
    case 'N': return doubled(l, i, "N");
    case 'P':
      if (next == 'H') return {"F", 2};
      return doubled(l, i, "P");
    case 'Q': return {"K", next == 'Q' ? size_t{2} : size_t{1}};
    case 'R': return doubled(l, i, "R");
    case 'S':
      if (next == 'C' && l.at(i + 2) == 'H') return {"X", 3};
      if (l.one_of(i + 1, "EI") && l.one_of(i + 2, "OA")) return {"X", 3};
      if (next == 'H') return {"X", 2};
      return {"S", (next == 'S' || next == 'Z') ? size_t{2} : size_t{1}};
    case 'T':
      if (next == 'H') return {"0", 2};
      if (next == 'I' && l.one_of(i + 2, "OA")) return {"X", 3};
      return doubled(l, i, "T");
    case 'V': return {"F", next == 'V' ? size_t{2} : size_t{1}};
    case 'W': case 'Y':
      return {is_vowel(next) ? "A" : "", 1};
    case 'X':
      // With three characters already held only one more fits, so the S is left out.
      return {code_len >= 3 ? "K" : "KS", next == 'X' ? size_t{2} : size_t{1}};
    case 'Z': return doubled(l, i, "S");
    default: return {"", 1};
  }
}

}  // namespace

std::string phonetic_letters(std::string_view word) {
  std::string out;
  // The bytes of a multi-byte UTF-8 character all lie outside A to Z, so É is dropped whole, not
  // reduced to E.
  for (char c : unicode_upper(word)) {
    if (c >= 'A' && c <= 'Z') out.push_back(c);
  }
  return out;
}

std::string soundex(std::string_view word) {
  const std::string letters = phonetic_letters(word);
  if (letters.empty()) return {};
  std::string code(1, letters[0]);
  // The first letter's digit counts as already written: in PFISTER the F is dropped after P,
  // giving P236.
  char previous = soundex_digit(letters[0]);
  for (size_t i = 1; i < letters.size() && code.size() < 4; ++i) {
    const char c = letters[i];
    // H and W leave the previous digit standing, so equal digits around them count once: ASHCRAFT
    // gives A261.
    if (c == 'H' || c == 'W') continue;
    const char digit = soundex_digit(c);
    if (digit == 0) {  // a vowel or Y: equal digits around it both count
      previous = 0;
      continue;
    }
    if (digit != previous) code.push_back(digit);
    previous = digit;
  }
  // The loop stops at four characters, so this only pads: LEE gives L000.
  code.resize(4, '0');
  return code;
}

std::string metaphone_primary(std::string_view word) {
  const std::string letters = phonetic_letters(word);
  if (letters.empty()) return {};
  const Letters l(letters);
  size_t i = 0;
  if (letters.size() >= 2) {
    const std::string_view head = std::string_view(letters).substr(0, 2);
    // The skipped letter stays visible as the previous one, and the scan begins at index 1, so
    // rules for index 0 do not apply.
    if (head == "AE" || head == "GN" || head == "KN" || head == "PN" || head == "WR") i = 1;
  }
  std::string code;
  while (i < letters.size() && code.size() <= 3) {
    const Step s = metaphone_step(l, i, code.size());
    code += s.out;
    i += s.advance;
  }
  if (code.size() > 4) code.resize(4);
  return code;
}

std::optional<std::string> metaphone_alternate(std::string_view word) {
  const std::string letters = phonetic_letters(word);
  if (letters.size() < 3 || letters.compare(0, 3, "SCH") != 0) return std::nullopt;
  const std::string primary = metaphone_primary(word);
  if (primary.empty()) return std::nullopt;
  // SCH always codes as X, so this swaps that X for S: SCHOOL has XL and gets SL.
  std::string alternate = "S" + primary.substr(1);
  if (alternate.size() > 4) alternate.resize(4);
  if (alternate == primary) return std::nullopt;
  return alternate;
}

}  // namespace fenndb::engine
