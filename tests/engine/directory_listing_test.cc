/*
 * Checks what a listing returns for flat and B-tree directories, intact and damaged. The form
 * shows in the first byte of the content, below 2 for a B-tree node, and decides the order:
 * insertion order for flat content, byte order for a B-tree. Damage inside a directory costs
 * entries and logs a warning while the listing still succeeds; a missing directory is an error.
 */
#include "engine/directory_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/btree_node.h"
#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using DirectoryListing = FileTreeTest;

ChildEntry child(std::string name, uint8_t type) {
  ChildEntry c;
  c.hash = Bytes(32, 0xAB);
  c.name = std::move(name);
  c.entry_type = type;
  return c;
}

// Makes `path` a directory whose path key holds `content` itself.
void plant_dir(StorageEngine& e, std::string_view path, const Bytes& content) {
  ASSERT_TRUE(e.store_entry(EntryType::DirectoryIndex, *dir_key(path, 1), content).ok());
}

TEST_F(DirectoryListing, FlatListingKeepsInsertionOrderWhateverTheForm) {
  for (const char* name : {"c", "a", "b"}) store(fmt::format("/docs/{}", name), name);
  // Storing a again replaces its entry in place, neither adding a second one nor moving it to the
  // end.
  store("/docs/a", "again");
  const std::vector<std::string> expected{"c", "a", "b"};
  EXPECT_EQ(names_of(list("/docs")), expected);
  EXPECT_EQ(names_of(list("docs/")), expected);
}

TEST_F(DirectoryListing, RootOfANewDatabaseListsEmpty) { EXPECT_TRUE(list("/").empty()); }

TEST_F(DirectoryListing, The256thChildTurnsTheDirectoryIntoABTreeListedInByteOrder) {
  auto tx = e().begin_transaction();
  ASSERT_TRUE(tx.ok());
  // Stored in descending order, so insertion order and byte order differ; three digits make byte
  // order the numeric one.
  for (int i = 255; i >= 1; --i) store(fmt::format("/big/f{:03}", i), "x");
  ASSERT_TRUE(tx->commit().ok());
  auto flat = content_of("/big");
  EXPECT_GE(flat.at(0), 2) << "255 children stay flat";
  std::vector<std::string> names = names_of(list("/big"));
  EXPECT_EQ(names.front(), "f255");  // insertion order

  store("/big/f000", "x");
  EXPECT_LT(content_of("/big").at(0), 2) << "the 256th makes a B-tree";
  names = names_of(list("/big"));
  ASSERT_EQ(names.size(), 256u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "f000");
}

TEST_F(DirectoryListing, MissingDirectoryOrAFileIsNotFound) {
  store("/docs/a.txt", "hello");
  // The path is normalized first: the error names /nope.
  EXPECT_EQ(error_of(list_directory(e(), "nope//")),
            EngineError::not_found("/nope").debug_string());
  EXPECT_EQ(error_of(list_directory(e(), "/docs/a.txt")),
            EngineError::not_found("/docs/a.txt").debug_string());
}

TEST_F(DirectoryListing, UnreadableBTreeBranchIsSkippedWithOneWarning) {
  store_many("/big", 300);
  auto root = decode_btree_node(content_of("/big"), 32, 0);
  ASSERT_TRUE(root.ok());
  const auto& internal = std::get<BTreeInternal>(*root);
  // 300 children need more than one node, so the root is internal, and one of its children is
  // deleted by its own key. The path key and the other branches stay readable; the loss has to be
  // under 50 entries.
  const Bytes lost = internal.children.at(1);
  ASSERT_TRUE(e().mark_entry_deleted(lost).ok());

  log::TEST_Capture cap;
  std::vector<ChildEntry> listed = list("/big");
  EXPECT_LT(listed.size(), 300u);
  EXPECT_GT(listed.size(), 250u);
  auto warned = cap.matching("B-tree directory index partially unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("path=/big node_hash=" + to_hex(lost)), std::string::npos)
      << warned[0].message;

  // A root node that does not decode lists as empty, its damage named inline-root.
  plant_dir(e(), "/broken", Bytes{1, 0xFF});
  cap.clear();
  // The first byte 1 selects the B-tree form. The root is held in the path key itself, so there is
  // no node hash to report.
  EXPECT_TRUE(list("/broken").empty());
  warned = cap.matching("B-tree directory index partially unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("node_hash=inline-root"), std::string::npos);
}

TEST_F(DirectoryListing, FlatContentCutShortListsEmptyWithAWarning) {
  Bytes content = *encode_dir_entries(std::vector{child("a", 2), child("b", 2)}, 32);
  // Each entry holds a 32-byte hash, so taking off 30 bytes damages b alone. The intact a is not
  // listed either: flat content decodes whole or not at all.
  content.resize(content.size() - 30);
  plant_dir(e(), "/cut", content);
  log::TEST_Capture cap;
  EXPECT_TRUE(list("/cut").empty());
  EXPECT_EQ(cap.matching("Corrupt directory index at '/cut'").size(), 1u);
}

TEST_F(DirectoryListing, ChildrenWithoutALivePathKeyOrValidTypeAreDropped) {
  store("/d/a", "1");
  store("/d/b", "2");
  // The parent's content still names a and just its path key is gone, so the listing has to look
  // up the file's key to notice.
  ASSERT_TRUE(e().mark_entry_deleted(*file_key("/d/a", 1)).ok());
  log::TEST_Capture cap;
  EXPECT_EQ(names_of(list("/d")), std::vector<std::string>{"b"});
  auto stale = cap.matching("Skipping stale directory child");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_NE(stale[0].message.find("child_path=/d/a"), std::string::npos);

  // Type 0 is invalid; type 5 is listed untested; a symlink needs its key.
  // (A first child of type 0 would make the content read as a B-tree node.)
  plant_dir(
      e(), "/mixed",
      *encode_dir_entries(std::vector{child("snap", 5), child("zero", 0), child("link", 8)}, 32));
  cap.clear();
  EXPECT_EQ(names_of(list("/mixed")), std::vector<std::string>{"snap"});
  auto invalid = cap.matching("Skipping directory child with invalid entry type");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(invalid[0].message.find("Invalid entry type: 0x00"), std::string::npos);
}

}  // namespace
}  // namespace fenndb::engine
