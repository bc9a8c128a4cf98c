/*
 * Pins the byte format of B-tree nodes and the in-memory operations that edit and split them.
 * Helpers make entries and internal nodes with predictable contents, and the tests pass them
 * through encode_btree_node and decode_btree_node. The caller gives the hash length to both, since
 * the encoding does not store it. Failures are compared as text through error_of. The later tests
 * work on plain entry vectors and BTreeInternal values and show how the separator of a split
 * relates to its two halves.
 */
#include "engine/btree_node.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

// The size also fills the hash, cut to its low byte, so children with different sizes below 256
// differ in hash as well.
ChildEntry child(std::string name, uint64_t size = 1) {
  ChildEntry e;
  e.entry_type = 2;
  e.hash = Bytes(32, static_cast<uint8_t>(size));
  e.name = std::move(name);
  e.content_type = "text/plain";
  e.size = size;
  e.created_at = 10;
  e.updated_at = 20;
  e.virtual_time = 30;
  return e;
}

Bytes hex(const std::string& h) {
  Bytes out;
  EXPECT_TRUE(from_hex(h, out)) << h;
  return out;
}

// The text in byte is one byte in hex, two characters, and h counts bytes: the default gives 64
// characters.
std::string hash_hex(const char* byte, size_t h = 32) {
  std::string s;
  for (size_t i = 0; i < h; ++i) s += byte;
  return s;
}

// An internal node with n keys needs n + 1 children. Child i is filled with i + 1, so a test can
// tell from the bytes which child it got.
BTreeInternal internal(std::vector<std::string> keys) {
  BTreeInternal n;
  n.keys = std::move(keys);
  for (size_t i = 0; i <= n.keys.size(); ++i)
    n.children.push_back(Bytes(32, static_cast<uint8_t>(i + 1)));
  return n;
}

TEST(BTreeNode, EncodesByteExact) {
  BTreeLeaf leaf{{child("a.txt", 5)}};
  auto leaf_bytes = encode_btree_node(leaf, 32);
  ASSERT_TRUE(leaf_bytes.ok()) << error_of(leaf_bytes);
  // The header is the kind byte 00 for a leaf, then the entry count as a little-endian u16, here
  // 01 00. The encoded entries follow directly.
  EXPECT_EQ(to_hex(*leaf_bytes), "000100" + to_hex(*encode_child_entry(child("a.txt", 5), 32)));

  auto inner = encode_btree_node(internal({"a", "bc"}), 32);
  ASSERT_TRUE(inner.ok()) << error_of(inner);
  // Kind 01, then two keys as 02 00. Each key has its little-endian u16 length in front, and the
  // child hashes come after the last key without lengths of their own.
  EXPECT_EQ(to_hex(*inner),
            "010200"
            "010061"
            "02006263" +
                hash_hex("01") + hash_hex("02") + hash_hex("03"));
}

TEST(BTreeNode, RoundTrips) {
  // 65535 bytes is the longest key a u16 length can hold. An internal node without keys still has
  // one child.
  std::vector<BTreeNode> nodes = {
      BTreeLeaf{},
      BTreeLeaf{{child("a", 1), child("b", 2), child("\xC3\xA9", 3)}},
      internal({}),
      internal({"m"}),
      internal({std::string(65535, 'k'), std::string(65535, 'z')}),
  };
  for (const BTreeNode& node : nodes) {
    auto bytes = encode_btree_node(node, 32);
    ASSERT_TRUE(bytes.ok()) << error_of(bytes);
    auto back = decode_btree_node(*bytes, 32, 0);
    ASSERT_TRUE(back.ok()) << error_of(back);
    EXPECT_EQ(*back, node);
  }
  // With 64-byte hashes both calls must be given 64, because nothing in the bytes tells the
  // decoder where one child ends.
  BTreeInternal wide;
  wide.keys = {"k"};
  wide.children = {Bytes(64, 1), Bytes(64, 2)};
  EXPECT_EQ(*decode_btree_node(*encode_btree_node(wide, 64), 64, 0), BTreeNode(wide));
}

TEST(BTreeNode, DecodeCases) {
  const std::string child_hash = hash_hex("07");
  struct Case {
    const char* what;
    Bytes bytes;
    uint8_t version;
    std::string error;  // "ok" when it decodes
  };
  // The number given to corrupt is the offset at which the missing or bad part begins; a short
  // header counts from 0. For the second child that is 3 header bytes + 2 length bytes + 1 key
  // byte + 32 hash bytes = 38. The version is checked before the data, and bytes after the last
  // expected part are ignored.
  const Case cases[] = {
      {"empty leaf", hex("000000"), 0, "ok"},
      {"empty leaf, trailing junk", hex("000000ffffff02"), 0, "ok"},
      {"no keys, one child", hex("010000" + child_hash), 0, "ok"},
      {"junk after last child", hex("010000" + child_hash + "ee"), 0, "ok"},
      {"version 1", hex("000000"), 1, EngineError::invalid_entry_version(1).debug_string()},
      {"version 1 before emptiness", {}, 1, EngineError::invalid_entry_version(1).debug_string()},
      {"empty", {}, 0, corrupt(0, "Empty B-tree node data")},
      {"kind 2", hex("020000"), 0, corrupt(0, "Unknown B-tree node type: 0x02")},
      {"kind ab", hex("ab"), 0, corrupt(0, "Unknown B-tree node type: 0xab")},
      {"short leaf", hex("0001"), 0, corrupt(0, "Leaf node data too short")},
      {"short internal", hex("0100"), 0, corrupt(0, "Internal node data too short")},
      {"child hash cut", hex("010000" + child_hash.substr(2)), 0,
       corrupt(3, "Internal node data too short for child hash")},
      {"no key length", hex("010100"), 0,
       corrupt(3, "Internal node data too short for key length")},
      {"half a key length", hex("01010001"), 0,
       corrupt(3, "Internal node data too short for key length")},
      {"key cut", hex("0101000100"), 0, corrupt(5, "Internal node data too short for key")},
      {"key not UTF-8", hex("0101000200fffe"), 0,
       corrupt(5, "Invalid UTF-8 key: invalid utf-8 sequence of 1 bytes from index 0")},
      {"second child missing", hex("010100010061" + child_hash), 0,
       corrupt(38, "Internal node data too short for child hash")},
      {"leaf child cut", hex("000100" + to_hex(*encode_child_entry(child("x"), 32)).substr(0, 40)),
       0, kEof},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(decode_btree_node(c.bytes, 32, c.version)), c.error) << c.what;

  auto one_child = decode_btree_node(hex("010000" + child_hash), 32, 0);
  EXPECT_EQ(*one_child, BTreeNode(BTreeInternal{{}, {Bytes(32, 7)}}));
}

TEST(BTreeNode, EncoderLimits) {
  // A length of 65536 would wrap to 0 in a u16, so the encoder has to fail instead of writing it.
  EXPECT_EQ(error_of(encode_btree_node(internal({"a", std::string(65536, 'k')}), 32)),
            invalid_input("B-tree key too long: 65536 bytes exceeds u16 max (65535)"));
  BTreeLeaf leaf{{child(std::string(65536, 'n'))}};
  EXPECT_EQ(error_of(encode_btree_node(leaf, 32)),
            invalid_input("Name too long: 65536 bytes exceeds u16 max (65535)"));
}

TEST(BTreeNode, NodeHash) {
  // b3sum of the bytes "btree:" 00 00 00.
  auto empty = btree_node_hash(BTreeLeaf{}, 32, 1);
  ASSERT_TRUE(empty.ok()) << error_of(empty);
  EXPECT_EQ(to_hex(*empty), "4dc00f6cc6fb6f6f57bff64e8d9b11301d12c26e1f1ec083a14793771bde2cef");

  BTreeLeaf a{{child("a", 1), child("b", 2)}};
  BTreeLeaf b = a;
  EXPECT_EQ(*btree_node_hash(a, 32, 1), *btree_node_hash(b, 32, 1));
  // The hash covers the whole encoding, so one timestamp in one entry is enough to change it.
  b.entries[1].updated_at += 1;
  EXPECT_NE(*btree_node_hash(a, 32, 1), *btree_node_hash(b, 32, 1));

  EXPECT_EQ(error_of(btree_node_hash(a, 32, 2)),
            EngineError::invalid_hash_algorithm(2).debug_string());
  // The encoding error is reported before the algorithm.
  EXPECT_EQ(error_of(btree_node_hash(internal({std::string(65536, 'k')}), 32, 2)),
            invalid_input("B-tree key too long: 65536 bytes exceeds u16 max (65535)"));
}

std::vector<std::string> child_names(const std::vector<ChildEntry>& entries) {
  std::vector<std::string> out;
  for (const ChildEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(BTreeNode, LeafUpsertAndRemoveKeepByteOrder) {
  std::vector<ChildEntry> leaf;
  for (const char* n : {"b", "\xC3\xA9", "B", "a", "ab", "A"}) leaf_upsert(leaf, child(n));
  // Unsigned bytes: upper case before lower case, 0xC3 after both, a prefix first.
  EXPECT_EQ(child_names(leaf), (std::vector<std::string>{"A", "B", "a", "ab", "b", "\xC3\xA9"}));

  // An existing name is replaced in place: "ab" stays at index 3 and the leaf keeps its 6 entries.
  leaf_upsert(leaf, child("ab", 99));
  EXPECT_EQ(leaf.size(), 6u);
  EXPECT_EQ(leaf[3], child("ab", 99));

  EXPECT_FALSE(leaf_remove(leaf, "zz"));
  EXPECT_EQ(leaf.size(), 6u);
  EXPECT_TRUE(leaf_remove(leaf, "a"));
  EXPECT_EQ(child_names(leaf), (std::vector<std::string>{"A", "B", "ab", "b", "\xC3\xA9"}));
}

TEST(BTreeNode, SplitLeaf) {
  for (size_t n : {size_t{1}, size_t{5}, size_t{40}}) {
    std::vector<ChildEntry> leaf;
    // Three-digit suffixes keep name order equal to number order, so leaf[n / 2] is the entry made
    // for i = n / 2.
    for (size_t i = 0; i < n; ++i) leaf_upsert(leaf, child("n" + std::to_string(100 + i)));
    LeafSplit s = split_leaf(leaf);
    // The odd entry goes right: 5 gives 2 and 3, and 1 gives an empty left half. The separator is
    // a copy of the right half's first name, which stays in its leaf.
    EXPECT_EQ(s.left.size(), n / 2);
    EXPECT_EQ(s.right.size(), n - n / 2);
    EXPECT_EQ(s.separator, leaf[n / 2].name);
    EXPECT_EQ(s.right.front(), leaf[n / 2]);
  }
}

TEST(BTreeNode, InsertSeparatorLandsRightOfItsKey) {
  BTreeInternal node = internal({"d", "m"});  // children 1, 2, 3
  // Child 2 covers the names from "d" up to "m". Split at "g", it keeps the lower part, and the
  // new child goes directly to its right, before child 3.
  insert_separator(node, "g", Bytes(32, 0xAA));
  EXPECT_EQ(node.keys, (std::vector<std::string>{"d", "g", "m"}));
  EXPECT_EQ(node.children,
            (std::vector<Bytes>{Bytes(32, 1), Bytes(32, 2), Bytes(32, 0xAA), Bytes(32, 3)}));
  insert_separator(node, "a", Bytes(32, 0xBB));
  EXPECT_EQ(node.keys.front(), "a");
  // Even a new first key puts its child at index 1; the leftmost child stays where it was.
  EXPECT_EQ(node.children[1], Bytes(32, 0xBB));
  insert_separator(node, "z", Bytes(32, 0xCC));
  EXPECT_EQ(node.keys.back(), "z");
  EXPECT_EQ(node.children.back(), Bytes(32, 0xCC));
}

TEST(BTreeNode, SplitInternal) {
  std::vector<std::string> keys;
  for (int i = 0; i < 77; ++i) keys.push_back("k" + std::to_string(100 + i));
  // The middle of 77 keys is index 38, "k138". It moves up and stays in neither half, unlike the
  // separator of a leaf, so 38 + 1 + 38 keys add up. The 78 children divide into 39 and 39, which
  // leaves each half with one more child than it has keys.
  const BTreeInternal node = internal(keys);
  InternalSplit s = split_internal(node);
  EXPECT_EQ(s.separator, "k138");
  EXPECT_EQ(s.left.keys.size(), 38u);
  EXPECT_EQ(s.left.children.size(), 39u);
  EXPECT_EQ(s.right.keys.size(), 38u);
  EXPECT_EQ(s.right.children.size(), 39u);
  EXPECT_EQ(s.left.keys.back(), "k137");
  EXPECT_EQ(s.right.keys.front(), "k139");
  EXPECT_EQ(s.left.children.back(), node.children[38]);
  EXPECT_EQ(s.right.children.front(), node.children[39]);

  InternalSplit three = split_internal(internal({"a", "b", "c"}));
  EXPECT_EQ(three.separator, "b");
  EXPECT_EQ(three.left.keys, std::vector<std::string>{"a"});
  EXPECT_EQ(three.right.keys, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace fenndb::engine
