#include "engine/engine_node_store.h"

#include <gtest/gtest.h>

#include "engine/btree_node.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

using EngineNodeStoreTest = FileTreeTest;

ChildEntry entry(size_t i) {
  ChildEntry e;
  e.hash = Bytes(32, 1);
  e.name = fmt::format("f{:05}", i);
  e.entry_type = 2;
  return e;
}

BTreeInternal internal_at(StorageEngine& e, ByteView hash) {
  auto stored = e.get_entry(hash);
  EXPECT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->header.entry_type, static_cast<uint8_t>(EntryType::DirectoryIndex));
  auto node = decode_btree_node((*stored)->value, 32, (*stored)->header.entry_version);
  EXPECT_TRUE(node.ok() && std::holds_alternative<BTreeInternal>(*node));
  return std::get<BTreeInternal>(*node);
}

TEST_F(EngineNodeStoreTest, TreeOf3121EntriesHasTheBulkShapeInTheLog) {
  EngineNodeStore store(e());
  std::vector<ChildEntry> entries;
  for (size_t i = 3121; i-- > 0;) entries.push_back(entry(i));
  auto root = btree_insert_many(store, entries, 32, 1);
  ASSERT_TRUE(root.ok()) << error_of(root);

  BTreeInternal top = internal_at(e(), *root);
  EXPECT_EQ(top.keys, std::vector<std::string>{"f03120"});  // first name of the 79th leaf
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(internal_at(e(), top.children[0]).children.size(), 78u);
  EXPECT_EQ(internal_at(e(), top.children[1]).children.size(), 1u);

  auto bytes = e().get_entry(*root);
  auto listed = btree_collect_entries(store, *root, (*bytes)->value, 0, 32, false, false);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->entries.size(), 3121u);
  EXPECT_EQ(listed->entries.front().name, "f00000");
  EXPECT_EQ(listed->entries.back().name, "f03120");
}

}  // namespace
}  // namespace fenndb::engine
