/*
 * Checks how local paths become remote paths, how paths are compared with a root, and how link
 * targets are hashed. Local text is split into components under an explicit PathStyle, so the
 * Windows rules are tested on any platform. The components are then joined below a remote root
 * with forward slashes. Comparisons work on whole components, so a sibling that merely shares a
 * prefix does not match. Most tests are tables whose failing row is named by its input.
 */
#include "sync/push/push_paths.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::sync {
namespace {

using records::SyncPathMigration;

std::vector<std::string> rel(std::string_view text, PathStyle style) {
  return split_local_path(text, style).components;
}

// Joining trims the slashes that end the root, drops "." and keeps ".." as it is. The legacy form
// keeps the backslashes between components, so it exists only for Windows paths of two or more
// components: ".\a" shrinks to one component and has none.
TEST(PushPathsTest, JoinAndLegacyRemotePaths) {
  struct Case {
    PathStyle style;
    std::string relative, root, joined;
    std::optional<std::string> legacy;
  };
  const Case cases[] = {
      {PathStyle::kWindows, "a\\b.txt", "/docs/", "/docs/a/b.txt", "/docs/a\\b.txt"},
      {PathStyle::kWindows, "a\\b\\c.txt", "/docs///", "/docs/a/b/c.txt", "/docs/a\\b\\c.txt"},
      {PathStyle::kWindows, "sub\\a.txt", "/", "/sub/a.txt", "/sub\\a.txt"},
      {PathStyle::kWindows, "x.txt", "/docs", "/docs/x.txt", std::nullopt},
      {PathStyle::kWindows, "a\\..\\b", "/docs", "/docs/a/../b", "/docs/a\\..\\b"},
      {PathStyle::kWindows, ".\\a", "/docs", "/docs/a", std::nullopt},
      {PathStyle::kPosix, "a", "", "/a", std::nullopt},
      {PathStyle::kPosix, "sub/x.txt", "/docs", "/docs/sub/x.txt", std::nullopt},
      // On Linux a backslash is part of the name, so no legacy form exists.
      {PathStyle::kPosix, "we\\ird.txt", "/docs", "/docs/we\\ird.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = rel(c.relative, c.style);
    EXPECT_EQ(join_remote_path(parts, c.root), c.joined) << c.relative;
    EXPECT_EQ(legacy_remote_path(parts, c.root, c.style), c.legacy) << c.relative;
  }
  // With no components the root comes back untouched, including its final slash.
  EXPECT_EQ(join_remote_path({}, "/docs/"), "/docs/");
}

// Separators and "." do not matter, but letter case does, apart from the drive letter. In the
// POSIX rows a backslash belongs to the name, so the single component "sub\f" is not below "sub\".
TEST(PushPathsTest, LocalPrefixComparesWholeComponents) {
  struct Case {
    PathStyle style;
    std::string path, root;
    bool under;
  };
  const Case cases[] = {
      {PathStyle::kWindows, "C:\\data\\sub\\f.txt", "C:\\data\\sub", true},
      {PathStyle::kWindows, "C:\\data\\subway\\f.txt", "C:\\data\\sub", false},
      {PathStyle::kWindows, "c:/data//sub/./f.txt", "C:\\data\\sub", true},
      {PathStyle::kWindows, "C:\\data\\Sub\\f.txt", "C:\\data\\sub", false},  // only the drive folds case
      {PathStyle::kWindows, "D:\\data\\sub", "C:\\data\\sub", false},
      {PathStyle::kWindows, "C:\\data\\ab", "C:\\data\\a", false},
      {PathStyle::kPosix, "/data/sub/f", "/data/sub/", true},
      {PathStyle::kPosix, "/data/sub\\f", "/data/sub\\", false},
      {PathStyle::kPosix, "data/sub", "/data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_starts_with(c.path, c.root, c.style), c.under) << c.path;
}

// An empty list and nullopt mean different things: the first is the root itself, the second a path
// outside it. ".." is returned and not resolved, so a caller can receive a path that leads out of
// the root.
TEST(PushPathsTest, RelativeComponentsOfPathsBelowTheRootsText) {
  using Parts = std::optional<std::vector<std::string>>;
  const std::tuple<std::string, std::string, Parts> cases[] = {
      {"/data/sub/a/./b//c", "/data/sub", Parts({"a", "b", "c"})},
      {"/data/sub/x", "/data/sub/", Parts({"x"})},
      {"/data/sub/", "/data/sub", Parts(std::vector<std::string>{})},
      {"/data/sub/../x", "/data/sub", Parts({"..", "x"})},
      {"/x", "/", Parts({"x"})},
      {"a/x", "a", Parts({"x"})},
      {"/data/./sub/x", "/data/sub", Parts({"x"})},
      {"/data/sub/x", "/data/./sub", Parts({"x"})},
      {"/data/subway/x", "/data/sub", std::nullopt},
      {"data/sub/x", "/data/sub", std::nullopt},
  };
  for (const auto& [path, root, parts] : cases) {
    EXPECT_EQ(local_relative_components(path, root, PathStyle::kPosix), parts) << path << " below " << root;
  }
}

// The plain text below a root, where there is one, names the same
// components and remote path as the general functions.
TEST(PushPathsTest, PlainRelativeTextAgreesWithComponents) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"/data/sub/a/b.txt", "/data/sub", "a/b.txt"},
      {"/data/sub/x", "/data/sub/", "x"},
      {"/x", "/", "x"},
      {"/data/sub/../x", "/data/sub", "../x"},
      {"/data/sub/a/./b", "/data/sub", std::nullopt},
      {"/data/sub/a//b", "/data/sub", std::nullopt},
      {"/data/sub//a", "/data/sub/", std::nullopt},
      {"/data/sub/a/", "/data/sub", std::nullopt},
      {"/data/sub/", "/data/sub", std::nullopt},
      {"/data/subway/x", "/data/sub", std::nullopt},
      {"/data/./sub/x", "/data/sub", std::nullopt},
  };
  for (const auto& [path, root, text] : cases) {
    const auto plain = plain_relative_text(path, root, PathStyle::kPosix);
    EXPECT_EQ(plain, text) << path << " below " << root;
    // nullopt does not always mean outside the root. "/data/sub/a/./b" lies below it, but its text
    // needs cleaning, so the general function has to handle it.
    if (!plain) continue;
    const auto parts = local_relative_components(path, root, PathStyle::kPosix);
    ASSERT_TRUE(parts) << path;
    EXPECT_EQ("/docs/" + std::string(*plain), join_remote_path(*parts, "/docs//")) << path;
  }
  // Backslash text would have to be rewritten for a remote path, so this Windows path has no plain
  // form.
  EXPECT_EQ(plain_relative_text("C:\\data\\x", "C:\\data", PathStyle::kWindows), std::nullopt);
}

TEST(PushPathsTest, RemotePathBeforeMigration) {
  // The fields are the relationship id, the old and new remote roots, the old and new local roots,
  // and a final number that this test leaves at 0.
  SyncPathMigration m{"r1", "/docs", "/new", "C:\\sync\\docs", "C:\\sync2", 0};
  struct Case {
    std::string local;
    std::optional<std::string> remote;
  };
  // A file maps back to the old remote root from the old folder, or from a folder of the same name
  // below the new root. That is why C:\sync2\docs matches and C:\sync2\other does not.
  const Case cases[] = {
      {"C:\\sync\\docs\\a\\b.txt", "/docs/a/b.txt"},
      {"C:\\sync2\\docs\\a.txt", "/docs/a.txt"},
      {"C:\\sync2\\other\\a.txt", std::nullopt},
      {"D:\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_path_for_local(c.local, m, PathStyle::kWindows), c.remote) << c.local;
  }
}

TEST(PushPathsTest, SameOrUnder) {
  struct Case {
    std::string path, root;
    bool under;
  };
  // A trailing slash on either side is ignored, so the empty path equals "/", while "a" without a
  // leading slash is below nothing.
  const Case cases[] = {{"/docs", "/docs/", true}, {"/docs/a", "/docs", true},  {"/docs2/a", "/docs", false},
                        {"/a", "/", true},         {"", "/", true},            {"a", "/", false},
                        {"/docs/", "/docs", true}, {"/documents", "/docs", false}};
  for (const auto& c : cases) EXPECT_EQ(is_same_or_under(c.path, c.root), c.under) << c.path << " " << c.root;
}

TEST(PushPathsTest, PercentEncodingKeepsOnlyUnreservedBytes) {
  // The slash stays because it separates components. The percent sign is itself encoded, so
  // encoding a path twice would change it again.
  EXPECT_EQ(percent_encode_path("/a b/c#d?e%f"), "/a%20b/c%23d%3Fe%25f");
  EXPECT_EQ(percent_encode_path("/ok-._~/Z9"), "/ok-._~/Z9");
  // Encoding works on bytes, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(percent_encode_path("/\xC3\xA9"), "/%C3%A9");
}

TEST(PushPathsTest, LinkHashNormalisesTargets) {
  struct Case {
    std::string target, normalized;
  };
  // Targets are read as if they started at the remote root, not at the folder of the link, and
  // ".." stops at that root. Zero bytes and outer white space, including U+3000, are removed. The
  // explicit length 4 keeps the zero byte in the test string.
  const Case cases[] = {
      {"docs/a.txt", "/docs/a.txt"}, {"/docs/./a.txt", "/docs/a.txt"}, {"docs//b/../a.txt/", "/docs/a.txt"},
      {"", "/"}, {"/", "/"}, {".", "/"}, {"..", "/"}, {"a/../..", "/"}, {"../shared/x", "/shared/x"},
      {std::string("a\0/b", 4), "/a/b"}, {" \t\u3000docs/a/b\n", "/docs/a/b"}, {"a\\b", "/a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_link_target(c.target), c.normalized) << c.target;

  // Both targets normalise to "/docs/a/b", so rewriting a link in another spelling does not change
  // its identity.
  EXPECT_EQ(symlink_link_hash("/l", "docs//a/./b/"), symlink_link_hash("/l", "/x/../docs/a/b"));
  // The path of the link is hashed too, so equal targets at different places stay distinct.
  EXPECT_NE(symlink_link_hash("/l", "a/b"), symlink_link_hash("/m", "a/b"));
  EXPECT_NE(symlink_link_hash("/l", "a\\b"), symlink_link_hash("/l", "a/b"));
  // Known vector: the bytes are the prefix, the path, one zero byte and the target.
  std::string bytes = std::string("symlinkid:/l") + std::string(1, '\0') + "/a/b";
  EXPECT_EQ(symlink_link_hash("/l", "a/b"), to_hex(blake3(as_bytes(bytes))));
}

}  // namespace
}  // namespace fenndb::sync
