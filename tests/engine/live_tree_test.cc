/*
 * Checks the walk that counts live files, directories and logical bytes, starting at the head's
 * root directory. The walk goes through directory content, stored either as a flat list of entries
 * or as a B-tree, and adds each file's size to the byte total. Damage below the root makes the
 * counts smaller and leaves a warning, while a missing root or an unknown entry type is an error.
 * The same counts become the engine's counters after an open, so the tests compare both.
 */
#include "engine/live_tree.h"

#include <gtest/gtest.h>

#include "engine/btree_node.h"
#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using LiveTree = FileTreeTest;

// The default hash names nothing that was stored, so a directory built with it is one whose
// content is missing.
ChildEntry child(std::string name, uint8_t type, uint64_t size, Bytes hash = Bytes(32, 0xCD)) {
  ChildEntry c;
  c.hash = std::move(hash);
  c.name = std::move(name);
  c.entry_type = type;
  c.size = size;
  return c;
}

TEST_F(LiveTree, NewDatabaseMeasuresNothing) {
  auto counts = measure_live_tree(e());
  ASSERT_TRUE(counts.ok()) << error_of(counts);
  EXPECT_EQ(counts->files, 0u);
  EXPECT_EQ(counts->directories, 0u);
  EXPECT_EQ(counts->logical_bytes, 0u);
}

TEST_F(LiveTree, CountersAfterReopenMatchWhatWasStored) {
  store("/a/b/c.txt", "0123456789");
  store("/a/d.txt", "01234");
  // Replaces 5 bytes with 5 others: the totals stay at 2 files and 10 + 5 = 15 bytes. The
  // directories are /a and /a/b; the root isn't counted.
  store("/a/d.txt", "abcde");  // a new version is not another file
  const uint64_t files = counter(Counter::kLiveFiles);
  const uint64_t dirs = counter(Counter::kLiveDirectories);
  const uint64_t logical = counter(Counter::kLogicalBytes);
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(dirs, 2u);
  EXPECT_EQ(logical, 15u);
  // The old engine must be gone before the same file is opened again. The counters then have to be
  // rebuilt from what is on disk.
  engine_.reset();
  engine_ = open();
  EXPECT_EQ(counter(Counter::kLiveFiles), files);
  EXPECT_EQ(counter(Counter::kLiveDirectories), dirs);
  EXPECT_EQ(counter(Counter::kLogicalBytes), logical);
}

TEST_F(LiveTree, SystemFilesAreNotReachedFromTheHead) {
  store("/a.txt", "abc");
  store("/.fenndb-config/lifecycle.json", "{}");
  auto counts = measure_live_tree(e());
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->files, 1u);
  EXPECT_EQ(counts->directories, 0u);
  EXPECT_EQ(counts->logical_bytes, 3u);
}

TEST_F(LiveTree, OnlyFilesAndDirectoriesCountAndMissingContentIsSkipped) {
  // Types 2 and 3 count as file and directory; type 8 adds neither a count nor its 100 bytes. The
  // sizes UINT64_MAX - 1 and 5 would wrap around to 3 if simply added. The directory "gone" is
  // still counted, as its entry exists even though its content does not.
  const Bytes content =
      *encode_dir_entries(std::vector{child("f", 2, UINT64_MAX - 1), child("l", 8, 100),
                                      child("gone", 3, 0), child("g", 2, 5)},
                          32);
  LiveTreeCounts counts;
  log::TEST_Capture cap;
  ASSERT_TRUE(count_live_subtree(e(), content, 0, counts).ok());
  EXPECT_EQ(counts.files, 2u);
  EXPECT_EQ(counts.directories, 1u);
  EXPECT_EQ(counts.logical_bytes, UINT64_MAX);  // saturates
  auto skipped = cap.matching("Live tree counter walk skipped missing directory child",
                              "fenndb::engine::directory_listing");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].message.find("child=gone child_hash=" + to_hex(Bytes(32, 0xCD))),
            std::string::npos);

  LiveTreeCounts bad;
  // Type 9 stops the walk with an error, unlike type 8, which is passed over.
  EXPECT_EQ(error_of(count_live_subtree(e(), *encode_dir_entries(std::vector{child("x", 9, 1)}, 32),
                                        0, bad)),
            EngineError::invalid_entry_type(9).debug_string());
}

TEST_F(LiveTree, DamagedBTreeBranchIsLeftOutWithAWarning) {
  // 300 entries are enough for the directory's root node to be an internal one; std::get below
  // would throw on a leaf.
  store_many("/big", 300);
  auto root = decode_btree_node(content_of("/big"), 32, 0);
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(e().mark_entry_deleted(std::get<BTreeInternal>(*root).children.at(0)).ok());
  log::TEST_Capture cap;
  auto counts = measure_live_tree(e());
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->directories, 1u);
  EXPECT_LT(counts->files, 300u);
  // One lost child of the root may cost only its own entries, fewer than 50 of the 300; the walk
  // must go on with its siblings.
  EXPECT_GT(counts->files, 250u);
  EXPECT_EQ(cap.matching("Live tree counter walk skipped damaged B-tree branch").size(), 1u);
}

TEST_F(LiveTree, HeadNamingNoEntryFailsTheWalkButNotTheOpen) {
  store("/a.txt", "abc");
  const Bytes lost(32, 0x77);
  ASSERT_TRUE(e().update_head(lost).ok());
  EXPECT_EQ(
      error_of(measure_live_tree(e())),
      EngineError::not_found("HEAD root directory not found: " + to_hex(lost)).debug_string());
  engine_.reset();
  // The capture must exist before the open, since the failed measurement is logged during startup.
  log::TEST_Capture cap;
  engine_ = open();
  ASSERT_TRUE(engine_);
  // The counters are measured after the open; reading one waits for that.
  EXPECT_EQ(counter(Counter::kLiveFiles), 0u);
  EXPECT_EQ(counter(Counter::kLogicalBytes), 0u);
  EXPECT_EQ(cap.matching("measure_live_tree failed at startup").size(), 1u);
}

}  // namespace
}  // namespace fenndb::engine
