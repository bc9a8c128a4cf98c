#include "engine/path_utils.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

namespace fenndb::engine {
namespace {

using std::string_literals::operator""s;

TEST(PathUtils, NormalizePath) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"a/b", "/a/b"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {" /docs/a.txt\n", "/docs/a.txt"},
      {"/a\0b"s, "/ab"},
      {"\0 /a \0"s, "/a"},  // NULs go before the trim
      {"C:\\dir\\f.txt", "/C:\\dir\\f.txt"},
      {"/a/.../b", "/a/.../b"},
      {"/a b/ c ", "/a b/ c"},                // only the ends are trimmed
      {"\xC2\xA0/x\xE3\x80\x80", "/x"},       // U+00A0 and U+3000 are white space
      {"\xE2\x80\x8B/x", "/\xE2\x80\x8B/x"},  // U+200B is not
      {"/\xFF/x\xC3", "/\xFF/x\xC3"},         // bytes that are no text pass through
      {"/a/b/../../../c/./d", "/c/d"},
      // Near the already-normal form: one thing in each to change.
      {"/a/b", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/./a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/b\t", "/a/b"},
      {"/a/b\0"s, "/a/b"},
      {"/a/b\xC2\xA0", "/a/b"},
      {"/.a/b..", "/.a/b.."},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

// Every path comes back as the full pass makes it, those that need no change
// included: a trailing "/" (dropped by that pass) forces the pass.
TEST(PathUtils, NormalizePathAgreesWithTheFullPassOnRandomPaths) {
  const std::string parts[] = {"/", "/", "/", ".", "..", "a", "bc", " ", "\t", "\0"s, "\xC2\xA0", "\xC3\xA9"};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string path;
    const int len = static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) path += parts[rng() % std::size(parts)];
    path += (rng() % 2) ? "a" : ".";  // nothing trimmed at the end
    EXPECT_EQ(normalize_path(path), normalize_path(path + "/")) << path;
  }
}

TEST(PathUtils, ParentPath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", std::nullopt}, {"", std::nullopt}, {"/a", "/"},
      {"/a/b/c", "/a/b"},  {"a//b/", "/a"},    {"/a/..", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parent_path(in), out) << in;
}

TEST(PathUtils, FileName) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b.txt", "b.txt"},
      {"/a/b/", "b"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"b", "b"},
      {"/a/./", "."},
      {" /a/c \n", "c"},
      {"///", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_name(in), out) << in;
}

TEST(PathUtils, SystemAndIndexExcludedPaths) {
  struct Case {
    const char* path;
    bool system;
    bool excluded;
  };
  const Case cases[] = {
      {"/.fenndb-config", true, true},
      {"/.fenndb-config/indexes.json", true, true},
      {"/.fenndb-system", true, false},
      {".fenndb-system/a", true, false},
      {"/x/../.fenndb-system/y", true, false},
      {"/.fenndb-configx", false, false},
      {"/x/.fenndb-system/y", false, false},
      {"/docs/.fenndb-indexes/a.idx", false, true},
      {"/.fenndb-logs/system/indexing.log", false, true},
      {"/a/.fenndb-config/b", false, true},
      {"/docs/a.txt", false, false},
      {"/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_system_path(c.path), c.system) << c.path;
    EXPECT_EQ(is_index_excluded_path(c.path), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace fenndb::engine
