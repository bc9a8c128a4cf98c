/*
 * Pins down the glob language through tables of pattern, text and expected answer, from wildcards
 * and classes to path segments, inversion and invalid UTF-8. The plain tables run through
 * expect_cases, which calls glob_match and prints the failing pair; tests of separators and reuse
 * build a GlobPattern themselves. Two further tests use extreme patterns to guard against
 * exponential time and deep recursion.
 */
#include "platform/glob_match.h"

#include <gtest/gtest.h>

#include <string>

namespace fenndb {
namespace {

// Both strings are C strings, so a case cannot contain a NUL byte.
struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(GlobMatch, Names) {
  // A match covers the whole text, so "x.meta.bak" fails although its start fits. "*" may stand
  // for nothing, while "?" needs exactly one character, counted in UTF-8 characters and not in
  // bytes.
  expect_cases({
      {"*.meta", "x.meta", true},
      {"*.meta", "y.json", false},
      {"*.meta", ".meta", true},
      {"*.meta", "x.meta.bak", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?", "x", true},
      {"?", "xy", false},
      {"?", "", false},
      {"?", "\xC3\xA9", true},  // one character of two bytes
      {"a?c", "abc", true},
      {"*.MD", "a.md", false},  // case matters
      {"*\xC3\xA9*", "caf\xC3\xA9 au lait", true},
  });
}

TEST(GlobMatch, ClassesBracesAndEscapes) {
  // A "]" directly after the opening "[" or "[!" is a member, not the end, so "[!]]" takes any
  // character but "]". A "-" at the end of a class is plain too. Ranges compare whole characters:
  // U+00E9 lies between U+00E0 and U+00FF.
  expect_cases({
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[!abc]", "b", false},
      {"[^abc]", "d", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},
      {"[\\]]", "]", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"[", "[", true},  // never closed: a plain character
      {"[a", "[a", true},
      {"{a,b}.md", "b.md", true},
      {"{a,b}.md", "c.md", false},
      {"{a,b}.md", "{a,b}.md", false},
      {"x{}y", "xy", true},
      {"{a,{b,c}}d", "cd", true},
      {"{*.md,*.txt}", "notes.txt", true},
      {"{a", "{a", true},  // never closed
      {"a{b", "a{b", true},
      {"a,b", "a,b", true},  // a comma outside braces is plain
      {"}", "}", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a]", "[a]", true},
      {"\\{a,b}", "{a,b}", true},
  });
}

TEST(GlobMatch, PathsAndSeparators) {
  expect_cases({
      {"*.md", "docs/a.md", false},  // "*" stays within one segment
      {"**/*.md", "docs/a.md", true},
      {"**/*.md", "a.md", true},
      {"**/*.md", "a/b/c/d.md", true},
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docs", true},
      {"docs/**", "docsx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a/**/b", "ab", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a**b", "axb", true},
      {"a**b", "a/b", false},  // not a whole segment: the same as "*"
      {"?", "/", false},
      {"[/]", "/", false},
      {"docs/*", "docs\\a.md", true},  // "\" in a text separates too
      {"*", "a\\b", false},
      {"/x", "/x", true},
      {"{docs/**,*.md}", "docs/a/b.txt", true},
      {"{docs/**,*.md}", "notes/a.txt", false},
  });
}

TEST(GlobMatch, SlashOnlyTextsKeepBackslashesAsCharacters) {
  struct Sep {
    const char* pattern;
    const char* text;
    bool default_matches;
    bool slash_only_matches;
  };
  const Sep cases[] = {
      {"*", "a\\b", false, true},      {"docs/*", "docs\\a.md", true, false},
      {"a\\\\b", "a\\b", false, true}, {"a?b", "a\\b", false, true},
      {"**/b", "a/b", true, true},
  };
  for (const Sep& c : cases) {
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.default_matches) << c.pattern;
    EXPECT_EQ(GlobPattern(c.pattern, TextSeparators::kSlashOnly).matches(c.text),
              c.slash_only_matches)
        << c.pattern;
  }
}

TEST(GlobMatch, LeadingBangsInvert) {
  // Each leading "!" flips the answer, so two cancel out. A lone "!" inverts the empty pattern,
  // which matches only the empty text: it therefore refuses "" and accepts "a". A "!" further on
  // is plain.
  expect_cases({
      {"!*.tmp", "x.tmp", false},
      {"!*.tmp", "a.md", true},
      {"!x", "x", false},
      {"!x", "y", true},
      {"!!x", "x", true},
      {"!!x", "y", false},
      {"!!!x", "x", false},
      {"!", "", false},
      {"!", "a", true},
      {"a!", "a!", true},
  });
}

TEST(GlobMatch, BytesThatAreNotUtf8StandForThemselves) {
  // A byte outside valid UTF-8 counts as one character, so "?" takes "\xFF". The first text is
  // split in two literals because a \x escape swallows all hex digits that follow, and "abc" would
  // become part of it.
  expect_cases({
      {"\xFF*",
       "\xFF"
       "abc",
       true},
      {"?", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"a\xC3", "a\xC3", true},  // a cut-off sequence
      {"\xC0\xAF", "/", false},  // an overlong "/" is no separator
  });
}

// A backtracking matcher takes exponential time here; the state machine does
// not, so the test finishes at once either way it is written.
TEST(GlobMatch, ManyStarsDoNotBacktrackExponentially) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*", text));
  // Both branches of "{a,a}" are equal, so every group doubles the ways to reach the same
  // position. A matcher that keeps a set of states merges them.
  EXPECT_FALSE(glob_match("{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}{a,a}b",
                          std::string(12, 'a')));
}

TEST(GlobMatch, DeepBracesStayPlainCharacters) {
  // A parser that recursed once per open brace could exhaust the stack at this depth.
  const std::string pattern(100000, '{');
  EXPECT_TRUE(glob_match(pattern, pattern));
  EXPECT_FALSE(glob_match(pattern, "{"));
}

TEST(GlobMatch, CompiledPatternIsReusable) {
  // The refused text in the middle shows that one match leaves no state behind for the next.
  const GlobPattern p("*.md");
  EXPECT_TRUE(p.matches("a.md"));
  EXPECT_FALSE(p.matches("a.txt"));
  EXPECT_TRUE(p.matches("b.md"));
}

}  // namespace
}  // namespace fenndb
