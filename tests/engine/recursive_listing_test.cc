/*
 * Stores a small directory tree, lists it with list_directory_recursive and compares paths, entry
 * types, order and child details with fixed expectations. The fixture builds the tree before each
 * test, and walk() and shown() turn a listing into strings such as "/d/sub:3", where 2 marks a
 * file, 3 a directory and 8 a symlink. The comparisons include order, so changing the order of the
 * stores in SetUp() changes the wanted lists. Tests that need another shape, such as a deep chain
 * or a large directory, add it beside /d.
 */
#include "engine/recursive_listing.h"

#include <gtest/gtest.h>

#include "engine/path_utils.h"
#include "engine/symlink_record.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

// u16 P | path | u16 T | target | i64 created_at | i64 updated_at
Bytes symlink_bytes(std::string_view path, std::string_view target) {
  Bytes b;
  // Each string gets a two-byte little-endian length in front, so "/d/l" starts with 04 00. The
  // cast keeps the low 16 bits, so a string must stay below 65536 bytes.
  for (std::string_view s : {path, target}) {
    uint8_t len[2];
    store_le<uint16_t>(len, static_cast<uint16_t>(s.size()));
    append(b, ByteView(len, 2));
    append(b, as_bytes(s));
  }
  // Sixteen zero bytes fill both timestamps. A link from "/d/l" to "/d/a.txt" takes 2 + 4 + 2 + 8
  // + 16 = 32 bytes.
  append(b, Bytes(16, 0));
  return b;
}

class RecursiveListing : public FileTreeTest {
 protected:
  // /d holds a.txt, sub/ (b.txt, deeper/c.txt, y.json), x.meta and the
  // symlink l, stored in that order (flat directories list in store order).
  void SetUp() override {
    FileTreeTest::SetUp();
    store("/d/a.txt", "a", "text/plain");
    store("/d/sub/b.txt", "bb");
    store("/d/sub/deeper/c.txt", "ccc");
    store("/d/sub/y.json", "{}");
    store("/d/x.meta", "m");
    add_symlink("/d/l", symlink_bytes("/d/l", "/d/a.txt"));
  }

  // A symlink child whose record holds `record`.
  void add_symlink(std::string_view path, const Bytes& record) {
    // The record and the parent's child entry are committed together; the listing meets the link
    // through the child and takes its target from the record.
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    const Hash32 key = *symlink_key(path, 1);
    ASSERT_TRUE(e().store_entry(EntryType::Symlink, key, record).ok());
    ChildEntry c;
    // A symlink child carries the key of its record as its hash, and a test below compares the
    // listed hash with that same key.
    c.hash = key_bytes(key);
    c.name = *file_name(path);
    c.entry_type = 8;
    ASSERT_TRUE(update_parent_directories(e(), path, c).ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  std::vector<ListingEntry> walk(std::string_view path, int32_t depth,
                                 std::optional<std::string_view> pattern = std::nullopt,
                                 std::optional<uint64_t> limit = std::nullopt) {
    auto r = list_directory_recursive(e(), path, depth, pattern, limit);
    // A failed listing fails the test and gives an empty list, so a case that wants no results
    // cannot pass because of an error.
    EXPECT_TRUE(r.ok()) << path << ": " << error_of(r);
    return r.ok() ? *r : std::vector<ListingEntry>{};
  }

  // "path:type" of each result, in order.
  static std::vector<std::string> shown(const std::vector<ListingEntry>& entries) {
    std::vector<std::string> out;
    for (const ListingEntry& x : entries) out.push_back(fmt::format("{}:{}", x.path, x.entry_type));
    return out;
  }
};

TEST_F(RecursiveListing, DepthPatternAndLimitChooseTheResults) {
  struct Case {
    const char* what;
    std::string path;
    int32_t depth;
    std::optional<std::string_view> pattern;
    std::optional<uint64_t> limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"depth 0 lists subdirectories as results, not their content",
       "/d",
       0,
       {},
       {},
       {"/d/a.txt:2", "/d/sub:3", "/d/x.meta:2", "/d/l:8"}},
      {"unlimited: depth first, descendants right where their directory is met",
       "/d",
       -1,
       {},
       {},
       {"/d/a.txt:2", "/d/sub/b.txt:2", "/d/sub/deeper/c.txt:2", "/d/sub/y.json:2", "/d/x.meta:2",
        "/d/l:8"}},
      {"depth 1 stops one level down",
       "/d",
       1,
       {},
       {},
       {"/d/a.txt:2", "/d/sub/b.txt:2", "/d/sub/y.json:2", "/d/x.meta:2", "/d/l:8"}},
      {"depth -2 keeps the directory's own files and symlinks",
       "/d",
       -2,
       {},
       {},
       {"/d/a.txt:2", "/d/x.meta:2", "/d/l:8"}},
      {"a name pattern at any depth",
       "/d",
       -1,
       "*.txt",
       {},
       {"/d/a.txt:2", "/d/sub/b.txt:2", "/d/sub/deeper/c.txt:2"}},
      {"a pattern on the path relative to the root",
       "/d",
       -1,
       "sub/*.json",
       {},
       {"/d/sub/y.json:2"}},
      {"a relative pattern with ** spans levels",
       "/d",
       -1,
       "sub/**/c.txt",
       {},
       {"/d/sub/deeper/c.txt:2"}},
      {"a pattern on the full path", "/d", -1, "d/*/b.txt", {}, {"/d/sub/b.txt:2"}},
      {"the root's children take their path from /",
       "/",
       -1,
       "d/sub/*",
       {},
       {"/d/sub/b.txt:2", "/d/sub/y.json:2"}},
      {"a pattern also tests directories at depth 0", "/d", 0, "s*", {}, {"/d/sub:3"}},
      {"a pattern also tests symlinks", "/d", -1, "l", {}, {"/d/l:8"}},
      {"a limit stops the walk", "/d", -1, {}, 2, {"/d/a.txt:2", "/d/sub/b.txt:2"}},
      {"a limit counts results, not children met", "/d", -1, "*.meta", 1, {"/d/x.meta:2"}},
      {"a limit of 0 gives nothing", "/d", -1, {}, 0, {}},
      {"the path is normalised first",
       "d//sub/./",
       0,
       {},
       {},
       {"/d/sub/b.txt:2", "/d/sub/deeper:3", "/d/sub/y.json:2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(walk(c.path, c.depth, c.pattern, c.limit)), c.want) << c.what;
  }
}

TEST_F(RecursiveListing, ResultsCarryTheChildEntryAndSymlinkTargets) {
  const std::vector<ChildEntry> children = list("/d");
  // Depth -2 leaves out sub, so the results are a.txt, x.meta and l, and index 2 is the symlink.
  const std::vector<ListingEntry> got = walk("/d", -2);
  ASSERT_EQ(got.size(), 3u);
  const ChildEntry& a = children[0];
  EXPECT_EQ(got[0], (ListingEntry{"/d/a.txt", "a.txt", a.hash, std::string("text/plain"),
                                  std::nullopt, 1, a.created_at, a.updated_at, 2}));
  EXPECT_EQ(got[2].name, "l");
  EXPECT_EQ(got[2].hash, key_bytes(*symlink_key("/d/l", 1)));
  EXPECT_EQ(got[2].target, "/d/a.txt");
}

TEST_F(RecursiveListing, ASymlinkWhoseRecordDoesNotReadIsListedWithoutTarget) {
  // One byte cannot even hold the two-byte path length, so the record fails to decode. The walk
  // must still succeed and keep the child.
  add_symlink("/d/bad", Bytes{0xFF});
  const std::vector<ListingEntry> got = walk("/d", 0, "bad");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entry_type, 8);
  EXPECT_EQ(got[0].target, std::nullopt);
}

TEST_F(RecursiveListing, MissingDirectoriesAndFilesAreNotFound) {
  for (const char* path : {"/nope", "/d/a.txt", "/d/sub/nope"}) {
    // With a limit of 0 an existing directory gives an empty list, so the error shows that the
    // path is checked even when no results are wanted. A file's path is refused like a missing
    // one.
    EXPECT_EQ(error_of(list_directory_recursive(e(), path, -1, std::nullopt, 0)),
              EngineError::not_found(normalize_path(path)).debug_string())
        << path;
  }
}

TEST_F(RecursiveListing, ADeepChainIsWalkedToItsEnd) {
  std::string dir = "/deep";
  // The chain runs from l0 to l59, which puts f.txt exactly 60 levels below /deep. Depth 59
  // therefore just misses it and depth 60 just reaches it.
  for (int i = 0; i < 60; ++i) dir += fmt::format("/l{}", i);
  store(dir + "/f.txt", "f");
  store("/deep/after.txt", "after");  // a sibling met once the chain is done
  EXPECT_EQ(shown(walk("/deep", -1)),
            (std::vector<std::string>{dir + "/f.txt:2", "/deep/after.txt:2"}));
  EXPECT_EQ(shown(walk("/deep", 59)), std::vector<std::string>{"/deep/after.txt:2"});
  EXPECT_EQ(shown(walk("/deep", 60)).size(), 2u);
}

TEST_F(RecursiveListing, BTreeSubdirectoriesAreWalkedInTheirListingOrder) {
  store_many("/big/sub", 300);  // past 255 children: a B-tree directory
  store("/big/z.txt", "z");
  std::vector<std::string> want;
  // The wanted order comes from the plain listing of the directory, so the test assumes no sorting
  // of its own. z.txt follows because sub was stored first and its content takes its place.
  for (const ChildEntry& c : list("/big/sub")) want.push_back("/big/sub/" + c.name + ":2");
  ASSERT_EQ(want.size(), 300u);
  want.push_back("/big/z.txt:2");
  EXPECT_EQ(shown(walk("/big", -1)), want);
}

}  // namespace
}  // namespace fenndb::engine
