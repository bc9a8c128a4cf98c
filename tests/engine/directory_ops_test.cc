/*
 * Checks the climb that carries a change in one directory up to the root: each level's new content
 * gets a content key, its parent's entry takes that key, and the root's becomes the head. Removal
 * climbs the same way, inside a transaction that the test opens and commits. The later tests call
 * ensure_root_directory, which creates a missing root, relinks it if the head still names content,
 * and warns about an existing root that is empty or unreadable.
 */
#include "engine/directory_ops.h"

#include <gtest/gtest.h>

#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using DirectoryOps = FileTreeTest;

// Content key of a directory without children: the hash of zero bytes of content.
Bytes empty_dir_key() { return key_bytes(*dir_content_hash({}, 1)); }

TEST_F(DirectoryOps, DeepStoreCreatesEveryAncestorUpToTheHead) {
  const uint64_t dirs = counter(Counter::kLiveDirectories);
  store("/a/b/c.txt", "abc");
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"a"});
  EXPECT_EQ(names_of(list("/a")), std::vector<std::string>{"b"});
  EXPECT_EQ(names_of(list("/a/b")), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(head(), dir_link("/"));
  EXPECT_EQ(head(), key_bytes(*dir_content_hash(content_of("/"), 1)));
  // /a and /a/b are new; the root was there before.
  EXPECT_EQ(counter(Counter::kLiveDirectories), dirs + 2);

  // The parent's entry names the child's content and its length.
  ChildEntry a = list("/").at(0);
  EXPECT_EQ(a.entry_type, 3);
  EXPECT_EQ(a.hash, dir_link("/a"));
  EXPECT_EQ(a.size, content_of("/a").size());
  EXPECT_FALSE(a.content_type);
  EXPECT_EQ(a.virtual_time, static_cast<uint64_t>(a.created_at));
}

TEST_F(DirectoryOps, ClimbDeeperThanTheLimitWritesNothing) {
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "/d";
  auto tx = e().begin_transaction();
  ASSERT_TRUE(tx.ok());
  // Taken after the transaction has begun, so the comparison below covers the climb alone. An
  // equal offset means the depth was checked before the first write.
  const uint64_t offset = e().TEST_writer_offset();
  ChildEntry c;
  c.hash = Bytes(32, 1);
  c.name = "d";
  c.entry_type = 2;
  EXPECT_EQ(error_of(update_parent_directories(e(), deep, c)),
            invalid_input("Directory depth exceeds maximum of 1000 levels"));
  EXPECT_EQ(e().TEST_writer_offset(), offset);
}

TEST_F(DirectoryOps, RemovingChildrenKeepsTheBTreeUntilTheLastOneGoes) {
  store_many("/big", 256);
  ASSERT_LT(content_of("/big").at(0), 2);
  {
    // Ends with the block, before the next transaction is begun.
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < 255; ++i) {
      ASSERT_TRUE(remove_from_parent_directory(e(), fmt::format("/big/f{:04}", i)).ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  // The form does not go back when the count falls below 256. Once the directory is empty its
  // content becomes zero bytes, and the next store starts a flat list.
  EXPECT_LT(content_of("/big").at(0), 2) << "one child left: still a B-tree";
  EXPECT_EQ(names_of(list("/big")), std::vector<std::string>{"f0255"});

  auto tx = e().begin_transaction();
  ASSERT_TRUE(remove_from_parent_directory(e(), "/big/f0255").ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_TRUE(content_of("/big").empty());
  EXPECT_EQ(dir_link("/big"), empty_dir_key());
  ChildEntry big = list("/").at(0);
  EXPECT_EQ(big.name, "big");
  EXPECT_EQ(big.size, 0u);  // emptied directories stay listed

  store("/big/again", "x");
  EXPECT_GE(content_of("/big").at(0), 2) << "a new flat list";
}

TEST_F(DirectoryOps, RemovingAnAbsentNameStillRenewsTheClimb) {
  store("/a/x", "1");
  const ChildEntry before = list("/").at(0);
  auto tx = e().begin_transaction();
  ASSERT_TRUE(remove_from_parent_directory(e(), "/a/none").ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(names_of(list("/a")), std::vector<std::string>{"x"});
  const ChildEntry after = list("/").at(0);
  EXPECT_EQ(after.hash, before.hash);  // same children, same content key
  // Not strictly greater, as both climbs may fall within one tick of the clock.
  EXPECT_GE(after.updated_at, before.updated_at);
}

TEST_F(DirectoryOps, NewDatabaseGetsAnEmptyRootSilently) {
  std::filesystem::path other = dir_.path() / "other.fenndb";
  // A bare engine, without the root that the fixture's database already has.
  auto fresh = StorageEngine::create(other);
  ASSERT_TRUE(fresh.ok());
  log::TEST_Capture cap;
  ASSERT_TRUE(ensure_root_directory(**fresh, RequestContext::system()).ok());
  EXPECT_TRUE(cap.matching("Root directory").empty());
  EXPECT_TRUE(*exists(**fresh, "/"));
  EXPECT_TRUE(list_directory(**fresh, "/")->empty());
  EXPECT_EQ(*(*fresh)->head_hash(), empty_dir_key());
}

TEST_F(DirectoryOps, ExistingRootIsOnlyCheckedAtLaterOpenings) {
  // Assignment alone would open the second engine while the first is still alive.
  engine_.reset();
  engine_ = open();
  log::TEST_Capture cap;
  ASSERT_TRUE(ensure_root_directory(e(), RequestContext::system()).ok());
  EXPECT_EQ(cap.matching("Root directory exists but appears empty").size(), 1u);

  store("/docs/a", "x");
  engine_.reset();
  engine_ = open();
  cap.clear();
  ASSERT_TRUE(ensure_root_directory(e(), RequestContext::system()).ok());
  EXPECT_TRUE(cap.matching("Root directory").empty());

  // A root link whose content is gone: warned, and the opening goes on.
  ASSERT_TRUE(e().mark_entry_deleted(dir_link("/")).ok());
  engine_.reset();
  engine_ = open();
  cap.clear();
  // The path key still exists and its target is gone, so the root counts as unreadable, not as
  // missing.
  ASSERT_TRUE(ensure_root_directory(e(), RequestContext::system()).ok());
  EXPECT_EQ(cap.matching("Root directory exists but is unreadable (Not found: /)").size(), 1u);
}

TEST_F(DirectoryOps, RegressionMissingRootKeyIsRelinkedToTheHeadNotReset) {
  store("/docs/a.txt", "hello");
  const Bytes head_before = head();
  // The head still leads to /docs. Making an empty root here would drop the whole tree from view,
  // so the key is pointed at the head.
  ASSERT_TRUE(e().mark_entry_deleted(*dir_key("/", 1)).ok());
  log::TEST_Capture cap;
  ASSERT_TRUE(ensure_root_directory(e(), RequestContext::system()).ok());
  EXPECT_EQ(cap.matching("relinked it to HEAD").size(), 1u);
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(dir_link("/"), head_before);
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"docs"});
  EXPECT_EQ(read("/docs/a.txt"), "hello");
}

TEST_F(DirectoryOps, MissingRootKeyWithAHeadNamingNothingKeepsTheHead) {
  const Bytes lost(32, 0x5A);
  // Here neither the key nor the head leads to content. The root lists as empty, but the head
  // keeps its value, so the lost hash is not overwritten.
  ASSERT_TRUE(e().update_head(lost).ok());
  ASSERT_TRUE(e().mark_entry_deleted(*dir_key("/", 1)).ok());
  log::TEST_Capture cap;
  ASSERT_TRUE(ensure_root_directory(e(), RequestContext::system()).ok());
  EXPECT_EQ(cap.matching("HEAD names no stored directory").size(), 1u);
  EXPECT_EQ(head(), lost);
  EXPECT_TRUE(list("/").empty());
}

}  // namespace
}  // namespace fenndb::engine
