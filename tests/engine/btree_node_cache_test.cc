/*
 * Exercises a cache that keeps tree nodes under a 32-byte key plus an offset, and the predicate
 * btree_node_round_trips. A node goes in through put with its encoded size as the basis of its
 * charge, and leaves through take, which removes it, so both counters fall back to zero once
 * everything is gone. The last test compares the predicate with a real encode and decode of the
 * same node.
 */
#include "engine/btree_node_cache.h"

#include <gtest/gtest.h>

namespace fenndb::engine {
namespace {

Bytes key(uint8_t n) { return Bytes(32, n); }

BTreeNode leaf_named(std::string name) {
  ChildEntry e;
  e.hash = Bytes(32, 9);
  e.name = std::move(name);
  e.entry_type = 2;
  return BTreeLeaf{{e}};
}

// Room for exactly three nodes charged for 100 encoded bytes.
constexpr size_t kItem = 32 + 2 * 100 + kBTreeNodeCacheEntryOverhead;

TEST(BTreeNodeCache, HandsANodeOverOnceAndOnlyForTheOffsetItWasKeptFor) {
  BTreeNodeCache cache(3 * kItem);
  cache.put(key(1), 500, 100, leaf_named("a"));
  cache.put(key(2), 600, 100, leaf_named("b"));
  EXPECT_FALSE(cache.take(key(3), 500));
  // Another offset: another entry of the key; the kept node is dropped.
  EXPECT_FALSE(cache.take(key(2), 601));
  EXPECT_FALSE(cache.take(key(2), 600));
  EXPECT_EQ(cache.take(key(1), 500), leaf_named("a"));
  EXPECT_FALSE(cache.take(key(1), 500));
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.size_bytes(), 0u);
}

TEST(BTreeNodeCache, StaysWithinItsBudgetDroppingTheOldest) {
  BTreeNodeCache cache(3 * kItem);
  // Four puts into room for three push out key 1. The name is 'a' + n, so key 3 holds "d", which
  // the last check of this test relies on.
  for (uint8_t n = 1; n <= 4; ++n) cache.put(key(n), n, 100, leaf_named(std::string(1, 'a' + n)));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.size_bytes(), 3 * kItem);
  EXPECT_FALSE(cache.take(key(1), 1));
  EXPECT_TRUE(cache.take(key(4), 4));
  // Replacing a key keeps one node for it, at its new offset.
  cache.put(key(2), 20, 100, leaf_named("z"));
  // Keys 2 and 3 were left after key 4 was taken, so a second node kept for key 2 would show here
  // as a count of 3.
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_FALSE(cache.take(key(2), 2));
  // By the formula of kItem, a node of 3 * kItem encoded bytes costs more than the whole budget.
  // It is not kept, and it must not push out key 3 either.
  cache.put(key(5), 5, 3 * kItem, leaf_named("big"));
  EXPECT_FALSE(cache.take(key(5), 5));
  EXPECT_EQ(cache.take(key(3), 3), leaf_named("d"));
}

// The predicate must hold exactly when decoding the encoding gives the node
// back: a node kept that does not would differ from what a read returns.
TEST(BTreeNodeCache, RoundTripsExactlyWhenDecodingTheEncodingGivesTheNodeBack) {
  // Each change varies one field of an otherwise sound entry, so a mismatch points at that field.
  auto leaf_with = [](auto change) {
    ChildEntry e;
    e.hash = Bytes(32, 3);
    e.name = "name";
    e.content_type = "text/plain";
    e.size = 7;
    e.virtual_time = 9;
    e.entry_type = 2;
    change(e);
    return BTreeNode(BTreeLeaf{{e}});
  };
  auto internal_with = [](auto change) {
    BTreeInternal in{{"m"}, {Bytes(32, 1), Bytes(32, 2)}};
    change(in);
    return BTreeNode(in);
  };
  const struct {
    const char* what;
    BTreeNode node;
  } cases[] = {
      {"plain leaf", leaf_with([](ChildEntry&) {})},
      {"no content type", leaf_with([](ChildEntry& e) { e.content_type.reset(); })},
      {"empty content type", leaf_with([](ChildEntry& e) { e.content_type = ""; })},
      {"short entry hash", leaf_with([](ChildEntry& e) { e.hash.resize(31); })},
      {"long entry hash", leaf_with([](ChildEntry& e) { e.hash.resize(33); })},
      {"UTF-8 name", leaf_with([](ChildEntry& e) { e.name = "caf\xc3\xa9"; })},
      {"bad UTF-8 name", leaf_with([](ChildEntry& e) { e.name = "ab\xff"; })},
      {"bad UTF-8 type", leaf_with([](ChildEntry& e) { e.content_type = "\xc3"; })},
      {"empty leaf", BTreeNode(BTreeLeaf{})},
      {"plain internal", internal_with([](BTreeInternal&) {})},
      {"short child hash", internal_with([](BTreeInternal& in) { in.children[1].resize(5); })},
      {"bad UTF-8 key", internal_with([](BTreeInternal& in) { in.keys[0] = "\x80"; })},
  };
  for (const auto& c : cases) {
    auto bytes = encode_btree_node(c.node, 32);
    // The malformed nodes must encode as well; their difference has to show up in decoding.
    ASSERT_TRUE(bytes.ok()) << c.what;
    auto back = decode_btree_node(*bytes, 32, 0);
    const bool same = back.ok() && *back == c.node;
    EXPECT_EQ(btree_node_round_trips(c.node, 32), same) << c.what;
  }
}

}  // namespace
}  // namespace fenndb::engine
