// Glob patterns over names and "/"-separated paths: the one matcher of the
// client's name tests (the engine's listing patterns, relationship filters).
//
// Dialect. A pattern matches the whole text, case-sensitively, character by
// character (UTF-8 code points; a byte that is not UTF-8 stands for itself):
//   *       any run of characters within one segment (never a separator)
//   **      as a whole segment, any number of whole segments, none included:
//           "**/x" matches "x" and "a/b/x"; "a/**/b" matches "a/b" and
//           "a/x/y/b"; "a/**" matches "a", "a/" and everything below "a";
//           "**" alone matches every text. Elsewhere "**" is the same as "*".
//   ?       one character that is not a separator
//   [...]   one character of the class, never a separator: single characters
//           and ranges "a-z"; a leading "!" or "^" negates; a "]" right after
//           the opening (and after the negation) is a member; "-" first or
//           last is a member; a reversed range matches nothing
//   {a,b}   any one of the comma-separated alternatives, each a pattern of
//           its own (nesting allowed; "{}" is the empty text)
//   \c      the character c itself; a trailing "\" is a literal backslash
//   /       a separator; in the text, "\" is a separator too, so a pattern
//           "/" matches either, and an escaped "\" in a pattern never matches
//           (unless the pattern is built with TextSeparators::kSlashOnly, for
//           texts such as engine names where "\" is an ordinary character)
// Leading "!"s invert the whole match when their number is odd ("!*.tmp"
// matches every text except those ending in ".tmp"); a "!" elsewhere is a
// plain character. An unclosed "[" or "{" is a plain character. Every text
// is a valid pattern.
//
// Matching runs the pattern as a state machine over the text, so its cost is
// at most the text's length times the pattern's, whatever the pattern.
//
// Thread safety: a GlobPattern is immutable after construction and may be
// matched from several threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace fenndb {

// What separates segments in a matched text: "/" and "\" (local paths, the
// default), or "/" alone (engine names and paths, whose "\" is a plain
// character).
enum class TextSeparators : uint8_t { kSlashOrBackslash, kSlashOnly };

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern,
                       TextSeparators separators = TextSeparators::kSlashOrBackslash);

  bool matches(std::string_view text) const;

 private:
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct State {
    enum class Kind : uint8_t { Match, Split, Literal, AnyButSeparator, Any, Separator, Class };
    Kind kind = Kind::Match;
    char32_t literal = 0;
    bool negated = false;       // Class
    std::vector<Range> ranges;  // Class
    std::vector<int> next;      // one for a character test, any number for a Split
  };
  friend class GlobCompiler;

  bool accepts(const State& s, char32_t c) const;

  std::vector<State> states_;
  int start_ = 0;
  bool inverted_ = false;
  bool backslash_separates_ = true;
};

// GlobPattern(pattern).matches(text); compile once when matching many texts.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace fenndb
