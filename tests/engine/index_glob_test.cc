#include "engine/index_glob.h"

#include <gtest/gtest.h>

#include <string>

namespace fenndb::engine {
namespace {

TEST(IndexConfigMatches, Dialect) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a/**", "a", true},
      {"**/**/b", "b", true},
      {"**/*.md", "sub/a.md", true},
      {"?", "x", true},
      {"?", "xy", false},
      {"?", "\xC3\xA9", false},  // "?" is one byte
      {"a?c", "abc", true},
      {"*.json", "a/b.json", false},
      {"*.md", "a.md", true},
      {"sub/*.md", "sub/a.md", true},
      {"sub/*.md", "a.md", false},
      {"*", "", false},  // one segment needs one text segment
      {"*", "x", true},
      {"x", "x", true},
      {"x", "y", false},
      {"a*b*c", "aXbYc", true},
      {"a*b", "ab", true},
      {"*x", "abx", true},
      {"*x", "abxy", false},
      {"a**", "abc", true},
      {"a*", "a/b", false},
      {"[a]", "a", false},    // no classes
      {"{a,b}", "a", false},  // no braces
      {"A", "a", false},
      {"a//b", "a/b", true},  // empty segments are dropped on both sides
      {"/x/", "x", true},
      {"x", "/x/", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_config_matches(c.pattern, c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(IndexConfigMatches, ManyGlobstarsStayCheap) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "s/";
  std::string pattern;
  for (int i = 0; i < 12; ++i) pattern += "**/";
  EXPECT_FALSE(index_config_matches(pattern + "z", text));
  EXPECT_TRUE(index_config_matches(pattern + "s", text));
}

// Each "**" took a level of recursion: a long pattern of them overflowed the
// stack and crashed the caller.
TEST(IndexConfigMatches, RegressionManyGlobstarsDoNotExhaustTheStack) {
  std::string pattern;
  for (int i = 0; i < 200'000; ++i) pattern += "**/";
  EXPECT_TRUE(index_config_matches(pattern + "a", "x/y/a"));
  EXPECT_FALSE(index_config_matches(pattern + "z", "x/y/a"));
}

}  // namespace
}  // namespace fenndb::engine
