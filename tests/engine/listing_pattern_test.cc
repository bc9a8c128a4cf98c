#include "engine/listing_pattern.h"

#include <gtest/gtest.h>

namespace fenndb::engine {
namespace {

TEST(ListingPattern, RelativePath) {
  EXPECT_EQ(path_relative_to("/", "/a/b"), "a/b");
  EXPECT_EQ(path_relative_to("/docs", "/docs/a"), "a");
  EXPECT_EQ(path_relative_to("/docs/", "/docs/a/b"), "a/b");
  EXPECT_EQ(path_relative_to("/docs", "/other/a"), "other/a");
}

TEST(ListingPattern, NameThenRelativeThenFullPath) {
  struct Case {
    const char* pattern;
    const char* root;
    const char* full_path;
    bool matches;
  };
  const Case cases[] = {
      // By name, at any depth.
      {"*.meta", "/.fenndb-conflicts", "/.fenndb-conflicts/a/b/x.meta", true},
      {"*.meta", "/.fenndb-conflicts", "/.fenndb-conflicts/a/y.json", false},
      // By the path relative to the listing root.
      {"docs/*.md", "/", "/docs/a.md", true},
      {"docs/*.md", "/", "/docs/a.txt", false},
      {"sub/*.md", "/docs", "/docs/sub/a.md", true},
      {"**/c.txt", "/docs", "/docs/sub/deeper/c.txt", true},
      // By the full path.
      {"docs/sub/*.md", "/docs", "/docs/sub/a.md", true},
      {"docs/sub/*.md", "/docs", "/docs/other/a.md", false},
  };
  for (const Case& c : cases) {
    std::string_view full = c.full_path;
    std::string_view name = full.substr(full.rfind('/') + 1);
    EXPECT_EQ(pattern_matches_child(c.pattern, c.root, full, name), c.matches)
        << c.pattern << " " << c.full_path;
  }
}

// Engine names keep "\" as an ordinary character: a file named a\b.txt in a
// subdirectory was missed by "*.txt" because the name matcher split it in
// two at the backslash.
TEST(ListingPattern, RegressionBackslashInANameIsAnOrdinaryCharacter) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", "a\\b.txt", true},
      {"a?b.txt", "a\\b.txt", true},
      {"a\\\\b.txt", "a\\b.txt", true},  // an escaped backslash is that character
      {"a/b.txt", "a\\b.txt", false},
  };
  for (const Case& c : cases) {
    const std::string full = std::string("/d/sub/") + c.name;
    EXPECT_EQ(pattern_matches_child(c.pattern, "/d", full, c.name), c.matches)
        << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace fenndb::engine
