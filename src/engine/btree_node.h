// Nodes of the directory B-tree. Each node is stored as a DirectoryIndex
// entry keyed by its node hash, BLAKE3("btree:" + its bytes); a node once
// written never changes. A directory content whose first byte is 0 or 1 is a
// node (the kind byte); any other content is a flat child list.
//
// Names order as unsigned byte strings (a prefix first); leaf entries,
// internal keys and child search all use that order. In an internal node
// keys[i] separates children[i] (names < keys[i]) from children[i + 1]
// (names >= keys[i]).
//
// Thread safety: free functions over caller-owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child_entry.h"
#include "engine/engine_error.h"
#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: the kind byte of a node.
constexpr uint8_t kBTreeLeafKind = 0;
constexpr uint8_t kBTreeInternalKind = 1;

struct BTreeLeaf {
  std::vector<ChildEntry> entries;  // sorted by name, each name once
  bool operator==(const BTreeLeaf&) const = default;
};

struct BTreeInternal {
  std::vector<std::string> keys;  // ascending
  std::vector<Bytes> children;    // node hashes, keys.size() + 1 of them
  bool operator==(const BTreeInternal&) const = default;
};

using BTreeNode = std::variant<BTreeLeaf, BTreeInternal>;

// The byte form. Fails with the error of encode_dir_entries for a leaf entry
// over its limits, or InvalidInput "B-tree key too long: {} bytes exceeds u16
// max (65535)". Counts are written as their low 16 bits; child hashes with
// their own length.
EngineResult<Bytes> encode_btree_node(const BTreeNode& node, size_t hash_len);

// Reads a node stored under `entry_version` (0 for bytes held without a
// header). InvalidEntryVersion for any version but 0; otherwise CorruptEntry
// with one of "Empty B-tree node data", "Unknown B-tree node type: 0x%02x",
// "Leaf node data too short", "Internal node data too short", "Internal node
// data too short for key length", "Internal node data too short for key",
// "Invalid UTF-8 key: ...", "Internal node data too short for child hash"
// (the internal-node texts at the offset where the bytes ran out), or the
// error of decode_dir_entries for a leaf. Bytes after an internal node's last
// child hash are ignored; a leaf whose count is 0 has no entries whatever
// follows.
EngineResult<BTreeNode> decode_btree_node(ByteView bytes, size_t hash_len, uint8_t entry_version);

// BLAKE3("btree:" + encoding). The encoding error comes first; then any hash
// algorithm but 1 fails with InvalidHashAlgorithm.
EngineResult<Hash32> btree_node_hash(const BTreeNode& node, size_t hash_len,
                                     uint16_t hash_algorithm);
// The same from a byte form already encoded: InvalidHashAlgorithm for any
// algorithm but 1.
EngineResult<Hash32> btree_node_hash_of_bytes(ByteView encoding, uint16_t hash_algorithm);

// The one order of names.
inline bool name_less(std::string_view a, std::string_view b) { return a < b; }

// Inserts `entry` at its sorted place, or replaces the entry of that name.
void leaf_upsert(std::vector<ChildEntry>& entries, ChildEntry entry);
// Removes the entry named `name`; false (and no change) when there is none.
bool leaf_remove(std::vector<ChildEntry>& entries, std::string_view name);

struct LeafSplit {
  std::vector<ChildEntry> left;   // the first floor(n / 2) entries
  std::string separator;          // name of right.front()
  std::vector<ChildEntry> right;  // the rest
};
// REQUIRES: entries is not empty.
LeafSplit split_leaf(std::vector<ChildEntry> entries);

// Where separator `name` goes among `keys`: after every key less than it.
size_t separator_index(const std::vector<std::string>& keys, std::string_view name);

// Inserts separator `name` after every key less than it, and `child` just
// right of it. REQUIRES: node well formed (one child more than keys).
void insert_separator(BTreeInternal& node, std::string name, Bytes child);

struct InternalSplit {
  BTreeInternal left;     // keys[0, m), children[0, m]
  std::string separator;  // keys[m], in neither half
  BTreeInternal right;    // keys(m, k), children(m, k]
};
// m = floor(k / 2). REQUIRES: at least one key, node well formed.
InternalSplit split_internal(BTreeInternal node);

}  // namespace fenndb::engine
