/*
 * Builds directory B-trees through EngineNodeStore on a real engine and checks both what reaches
 * the log and what stays decoded in the engine's node cache. The first test reads the stored nodes
 * back from the engine to pin the tree's shape. The other two run one change twice from the same
 * root bytes, through ReadingStore and through the caching store, and require the same result or
 * the same error. The cache belongs to the engine, so every store over that engine shares it.
 */
#include "engine/engine_node_store.h"

#include <gtest/gtest.h>

#include "engine/btree_node.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

using EngineNodeStoreTest = FileTreeTest;

// All entries share one hash, so the name is what tells them apart. Five padded digits make name
// order equal number order.
ChildEntry entry(size_t i) {
  ChildEntry e;
  e.hash = Bytes(32, 1);
  e.name = fmt::format("f{:05}", i);
  e.entry_type = 2;
  return e;
}

// Reads the node from the engine directly, past the node store, so the shape is judged by the
// stored bytes. It fits internal nodes only: std::get throws on a leaf.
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
  // Highest name first, so the ordered listing below can't come from input order.
  for (size_t i = 3121; i-- > 0;) entries.push_back(entry(i));
  auto root = btree_insert_many(store, entries, 32, 1);
  ASSERT_TRUE(root.ok()) << error_of(root);

  // 78 leaves of 40 hold 3120 names, which leaves f03120 alone in the 79th. The level above splits
  // those 79 leaves 78 + 1, hence two children under the top.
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

// The engine's store without its kept nodes: every node is read and decoded.
class ReadingStore final : public BTreeNodeStore {
 public:
  explicit ReadingStore(StorageEngine& e) : below_(e) {}
  EngineResult<std::optional<StoredNode>> read_node(ByteView hash, bool include_deleted) override {
    return below_.read_node(hash, include_deleted);
  }
  EngineResult<void> write_nodes(std::vector<NodeWrite> nodes) override {
    return below_.write_nodes(std::move(nodes));
  }
  EngineResult<void> write_node(ByteView hash, ByteView bytes) override {
    return below_.write_node(hash, bytes);
  }

 private:
  // Only reads and writes are forwarded here. Whatever else the interface offers keeps its base
  // behaviour and never reaches this store.
  EngineNodeStore below_;
};

// Leaves of 40, 40 and 20, then one put into each: the full leaves split,
// and the five leaves the puts wrote are kept (names 0-19, 20-39, 40-59,
// 60-79, 80-99).
struct ChangedTree {
  Bytes root_bytes;
  BTreeInternal root;
};

ChangedTree changed_tree(StorageEngine& e, BTreeNodeStore& store) {
  std::vector<ChildEntry> entries;
  for (size_t i = 0; i < 100; ++i) entries.push_back(entry(i));
  auto built = btree_insert_many(store, entries, 32, 1);
  EXPECT_TRUE(built.ok()) << error_of(built);
  auto bytes = e.get_entry(*built);
  std::vector<ChildEntry> puts;
  // The names exist already, so the count stays 100; the new size is what changes the leaves. Full
  // leaves split even for a replacement: 40, 40, 20 become 20, 20, 20, 20, 20.
  for (size_t i : {0, 40, 80}) puts.push_back(entry(i)), puts.back().size = 1;
  auto changed = btree_upsert_many(store, (*bytes)->value, puts, 32, 1);
  EXPECT_TRUE(changed.ok()) << error_of(changed);
  auto node = decode_btree_node(changed->bytes, 32, 0);
  EXPECT_EQ(std::get<BTreeInternal>(*node).children.size(), 5u);
  return ChangedTree{changed->bytes, std::get<BTreeInternal>(*node)};
}

// Names 1 and 2 fall in leaf 0, 41 in leaf 2 and 99 in leaf 4, so leaves 1 and 3 stay untouched.
std::vector<ChildEntry> second_puts() {
  std::vector<ChildEntry> puts;
  for (size_t i : {1, 2, 41, 99}) puts.push_back(entry(i)), puts.back().size = 2;
  return puts;
}

TEST_F(EngineNodeStoreTest, AChangeTakesTheNodesTheLastOneWroteAndComesOutAsFromTheLog) {
  EngineNodeStore store(e());
  ChangedTree tree = changed_tree(e(), store);
  EXPECT_EQ(e().btree_node_cache().entry_count(), 5u);  // the leaves, not the root

  ReadingStore reading(e());
  auto read = btree_upsert_many(reading, tree.root_bytes, second_puts(), 32, 1);
  ASSERT_TRUE(read.ok()) << error_of(read);
  auto taken = btree_upsert_many(store, tree.root_bytes, second_puts(), 32, 1);
  ASSERT_TRUE(taken.ok()) << error_of(taken);
  EXPECT_EQ(taken->hash, read->hash);
  EXPECT_EQ(taken->bytes, read->bytes);

  // The leaves the puts went into were handed over; the others are kept as
  // the log holds them.
  for (size_t i = 0; i < 5; ++i) {
    const Bytes& hash = tree.root.children[i];
    // Replaced leaves still have live entries in the index, so all five have a place. The cache is
    // asked by hash and offset together.
    auto at = e().live_entry_place(hash);
    ASSERT_TRUE(at.ok() && at->has_value());
    std::optional<BTreeNode> kept = e().btree_node_cache().take(hash, (*at)->offset);
    if (i == 0 || i == 2 || i == 4) {
      EXPECT_FALSE(kept) << i;
      continue;
    }
    auto stored = e().get_entry(hash);
    ASSERT_TRUE(kept) << i;
    EXPECT_EQ(*kept, *decode_btree_node((*stored)->value, 32, 0)) << i;
  }
}

// A kept node whose entry the index no longer names is not used: the change
// fails as the read does.
TEST_F(EngineNodeStoreTest, AKeptNodeWhoseEntryIsGoneFailsTheChangeAsTheReadDoes) {
  const struct {
    const char* what;
    bool roll_back;
  } cases[] = {{"entry marked deleted", false}, {"transaction rolled back", true}};
  for (const auto& c : cases) {
    // Drops what the previous case kept, so the count checked below speaks for this case alone.
    e().btree_node_cache().clear();
    EngineNodeStore store(e());
    ChangedTree tree;
    {
      // Without a commit, leaving this scope rolls the writes back, while the tree's hashes
      // outlive it for the changes below.
      auto tx = e().begin_transaction();
      ASSERT_TRUE(tx.ok());
      tree = changed_tree(e(), store);
      if (!c.roll_back) ASSERT_TRUE(tx->commit().ok());
    }
    // Leaf 0 is the one names 1 and 2 go into, so the change can't avoid it.
    if (!c.roll_back) ASSERT_TRUE(e().mark_entry_deleted(tree.root.children[0]).ok()) << c.what;
    // With an empty cache both stores would simply read, and equal errors would prove nothing
    // about kept nodes.
    ASSERT_GT(e().btree_node_cache().entry_count(), 0u) << c.what;

    ReadingStore reading(e());
    auto read = btree_upsert_many(reading, tree.root_bytes, second_puts(), 32, 1);
    auto taken = btree_upsert_many(store, tree.root_bytes, second_puts(), 32, 1);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(error_of(taken), error_of(read)) << c.what;
    EXPECT_NE(error_of(read).find("B-tree child not found"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace fenndb::engine
