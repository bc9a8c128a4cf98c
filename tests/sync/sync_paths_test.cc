/*
 * Exercises the path rules that sync rests on: turning a remote path under a root into a local
 * one, testing a name against a filter list, finding roots that lie inside another root, and
 * quoting a path for text. The mapping and filter rules are tables, so a new rule is a new row
 * with its expected result. Relationships for the nesting tests are built in memory by a small
 * helper. The last test writes a file in a temporary directory, because it needs a real
 * modification time.
 */
#include "sync/sync_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

using records::SyncRelationship;

// A row expects either a relative path or a refusal. In accepted rows the `{}` refusal is filler
// that the loop does not compare, since it reads `refusal` only when `relative` is null.
struct MapCase {
  const char* remote;
  const char* root;
  const char* relative;  // nullptr: refused with `refusal`
  PathRefusal refusal;
};

TEST(RemoteToLocalPath, MappingTable) {
  // The root and the slashes after it are cut off, so "/docs//x" under "/docs" gives "x", while a
  // leading "./" before a real name stays. Only a whole ".." component is refused: "a..b" and
  // "..." are ordinary names. "/docs2/x" begins with the text "/docs" but is outside it, because
  // the match must end at a slash.
  const MapCase cases[] = {
      {"/docs/a/b.txt", "/docs/", "a/b.txt", {}},
      {"/docs/a.txt", "/docs", "a.txt", {}},
      {"/a/b.txt", "/", "a/b.txt", {}},
      {"/a.txt", "/", "a.txt", {}},
      {"//a.txt", "/", "a.txt", {}},
      {"/docs//x", "/docs", "x", {}},
      {"/docs/./x", "/docs", "./x", {}},
      {"/docs/a..b/c", "/docs", "a..b/c", {}},
      {"/docs/...", "/docs", "...", {}},
      {"/docs/a\\b", "/docs", "a\\b", {}},  // a backslash is a plain character here
      // The root itself and names that resolve to it.
      {"/docs", "/docs/", nullptr, PathRefusal::kRoot},
      {"/docs/", "/docs", nullptr, PathRefusal::kRoot},
      {"/", "/", nullptr, PathRefusal::kRoot},
      {"", "/", nullptr, PathRefusal::kRoot},
      {"/docs/.", "/docs", nullptr, PathRefusal::kRoot},
      {"/docs/./", "/docs", nullptr, PathRefusal::kRoot},
      // Climbing out.
      {"/docs/../etc/passwd", "/docs", nullptr, PathRefusal::kDotDot},
      {"/docs/a/../../x", "/docs", nullptr, PathRefusal::kDotDot},
      {"/docs/..", "/docs", nullptr, PathRefusal::kDotDot},
      {"/../x", "/", nullptr, PathRefusal::kDotDot},
      // Outside the root, at a component boundary.
      {"/docs2/x", "/docs", nullptr, PathRefusal::kOutsideRoot},
      {"/docs2/x", "/docs/", nullptr, PathRefusal::kOutsideRoot},
      {"/other/a.txt", "/docs", nullptr, PathRefusal::kOutsideRoot},
      {"docs/a.txt", "/docs", nullptr, PathRefusal::kOutsideRoot},
  };
  const std::filesystem::path local = "/home/u/Sync";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " under " + c.root);
    auto got = remote_to_local_path(c.remote, c.root, local);
    if (c.relative) {
      // Must stop the test here, as the next lines read through `got`, which holds no value after
      // a refusal.
      ASSERT_TRUE(got.ok()) << path_refusal_text(got.error());
      EXPECT_EQ(got->relative, c.relative);
      // With std::filesystem, joining an absolute right-hand path would replace `local`
      // altogether, so the relative part must come back without a leading slash.
      EXPECT_EQ(got->local, local / c.relative);
    } else {
      ASSERT_FALSE(got.ok()) << got->relative;
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

TEST(RemoteToLocalPath, NulByteIsRefused) {
  // The length 9 is given because a plain C string would end at the NUL, leaving "/docs/a", which
  // maps without trouble.
  const std::string remote("/docs/a\0b", 9);
  auto got = remote_to_local_path(remote, "/docs", "/l");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), PathRefusal::kNul);
}

TEST(RemoteToLocalPath, PlainFormAgrees) {
  // The plain form yields just the local path; it is held to the same mapping and the same ".."
  // refusal as the full form.
  EXPECT_EQ(*local_path_for_remote("/docs/a/b", "/docs/", "/l"), std::filesystem::path("/l/a/b"));
  EXPECT_FALSE(local_path_for_remote("/docs/../b", "/docs/", "/l").ok());
}

struct FilterCase {
  const char* filter;  // nullptr: no filter
  const char* name;
  bool passes;
};

TEST(MatchesFilter, Table) {
  // The filter is a comma list whose pieces are trimmed, and blank pieces drop out. A name passes
  // if it matches no "!" piece and, where plain pieces exist, at least one of those. So "*.md,
  // !draft.md" refuses b.txt for want of a match and draft.md for its exclusion. A second "!"
  // cancels the first, and a lone "!" excludes just the empty name.
  const FilterCase cases[] = {
      {nullptr, "anything", true},
      {"", "anything", true},
      {" , ,, ", "anything", true},
      {"*.md", "a.md", true},
      {"*.md", "notes.txt", false},
      {"!*.tmp", "a.md", true},
      {"!*.tmp", "x.tmp", false},
      {"*.md, !draft.md", "draft.md", false},
      {"*.md, !draft.md", "b.txt", false},
      {"*.md, !draft.md", "c.md", true},
      {"*.txt,!draft*", "notes.txt", true},
      {"*.txt,!draft*", "draft.txt", false},
      {"*.txt,!draft*", "a.md", false},
      {"!", "", false},
      {"!", "x", true},
      {"!!x", "x", true},
      {"!!x", "y", false},
      {"\u00a0*.md\u3000", "a.md", true},  // Unicode blanks are trimmed
      {"{a,b}.txt", "a.txt", false},       // the comma splits the brace group
      {"*.md", "", false},
      {"!*.md", "", true},
      {"a?c", "abc", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "<none>") + " / " + c.name);
    std::optional<std::string> f;
    // Assigned only when non-null: building a std::string from a null pointer is undefined, and no
    // filter is a case apart from an empty one.
    if (c.filter) f = c.filter;
    EXPECT_EQ(matches_filter(c.name, f), c.passes);
  }
}

TEST(RemoteName, LastComponent) {
  EXPECT_EQ(remote_name("/docs/a.txt"), "a.txt");
  EXPECT_EQ(remote_name("/docs/sub/"), "sub");
  EXPECT_EQ(remote_name("/"), "");
  // A final ".." gives an empty name, just as the root does, so a caller has to handle empty as
  // "no usable name".
  EXPECT_EQ(remote_name("/docs/.."), "");
  EXPECT_EQ(remote_name("plain"), "plain");
}

SyncRelationship rel(std::string id, std::string conn, std::string remote, std::string local) {
  SyncRelationship r;
  r.id = std::move(id);
  r.remote_connection_id = std::move(conn);
  r.remote_path = std::move(remote);
  r.local_path = std::move(local);
  return r;
}

TEST(NestedRoots, ComponentBoundaryAndConnection) {
  const auto self = rel("r1", "c1", "/docs/", "/l/docs");
  const std::vector<SyncRelationship> all = {
      self,
      rel("r2", "c1", "/docs/sub/", "/l/docs/sub"),
      rel("r3", "c2", "/docs/other/", "/l/docs/other"),  // another connection
      rel("r4", "c1", "/docs2/", "/l/docs2"),            // a sibling, not nested
      rel("r5", "c1", "/docs", "/l/d5"),                 // the same root
      rel("r6", "c1", "/", "/l"),                        // above, not below
      rel("r7", "c1", "/docs/sub/deeper", "/l/docs/sub/deeper"),
  };
  // Roots come back in input order and spelled as stored, with or without the final slash. r5
  // differs from `self` by that slash alone and counts as the same root, not a nested one.
  EXPECT_EQ(collect_nested_roots(self, all),
            (std::vector<std::string>{"/docs/sub/", "/docs/sub/deeper"}));
  const auto root = rel("r0", "c1", "/", "/l");
  // Five are r1, r2, r4, r5 and r7; r3 is on c2 and r6 is "/" itself.
  EXPECT_EQ(collect_nested_roots(root, all).size(), 5u);  // all of c1 but "/" itself
}

TEST(NestedRoots, WithinAnyAtBoundary) {
  // The stored slash is not required of the path: "/docs/sub" is within, while "/docs/subway.txt"
  // shares the letters but not the component.
  const std::vector<std::string> roots = {"/docs/sub/"};
  EXPECT_TRUE(within_any("/docs/sub/a.txt", roots));
  EXPECT_TRUE(within_any("/docs/sub", roots));
  EXPECT_FALSE(within_any("/docs/subway.txt", roots));
  EXPECT_FALSE(within_any("/docs/a.txt", roots));
  EXPECT_FALSE(within_any("/docs/a.txt", {}));
}

TEST(NestedLocalRoots, ComponentWise) {
  const auto self = rel("r1", "c1", "/a/", "/data/a");
  const std::vector<SyncRelationship> all = {
      self,
      rel("r2", "c1", "/x/", "/data/a/inner"),
      rel("r3", "c1", "/y/", "/data/ab"),
      rel("r4", "c1", "/z/", "/data/a/"),  // the same folder
      rel("r5", "c2", "/w/", "/data/a/other"),
  };
  // Nesting is judged on the local side here, so the unrelated remote paths do not matter.
  // "/data/ab" fails at the component boundary, "/data/a/" is the same folder, and r5 is on
  // another connection.
  EXPECT_EQ(collect_nested_local_roots(self, all),
            (std::vector<std::filesystem::path>{"/data/a/inner"}));
}

TEST(QuotedPath, Escapes) {
  EXPECT_EQ(quoted_path("/a/b c.txt"), "\"/a/b c.txt\"");
  EXPECT_EQ(quoted_path("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Newline and tab get short escapes and other control characters a hex form, whereas valid UTF-8
  // such as the accented letter below stays readable. A byte that is not valid UTF-8 is shown as a
  // raw byte, like \xFF.
  EXPECT_EQ(quoted_path("a\nb\tc\x1b"), "\"a\\nb\\tc\\u{1b}\"");
  EXPECT_EQ(quoted_path("caf\u00e9"), "\"caf\u00e9\"");
  EXPECT_EQ(quoted_path(std::string("x\xff")), "\"x\\xFF\"");
}

TEST(ModifiedTimeMs, ReadsSubSecondAndFailsOnMissing) {
  fenndb::test::TempDir dir;
  const auto f = dir.path() / "f";
  // The temporary stream is closed at the end of this statement, so no late flush can restamp the
  // file after its time is set.
  std::ofstream(f) << "x";
  // One second plus 500,000,000 ns is 1500 ms; whole-second precision would give 1000. The second
  // element is the modification time.
  struct timespec times[2] = {{1, 500'000'000}, {1, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(*modified_time_ms(f), 1500);
  auto missing = modified_time_ms(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(client::ClientError::Kind::Io));
}

}  // namespace
}  // namespace fenndb::sync
