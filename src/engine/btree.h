// Directory B-tree operations: build, change and list the hash-addressed tree
// in which a large directory keeps its child entries (nodes: btree_node.h).
//
// A tree is named by its root node's hash. Every change writes new nodes for
// the path it touched and returns the new root; nodes that are no longer
// reachable stay in the log. There is no merge and no rebalancing: removal
// drops empty nodes and lets an internal node left with one child be replaced
// by that child, so leaves may sit at different depths.
//
// The operations reach the store only through BTreeNodeStore.
//
// Thread safety: no state and no lock of their own; the store takes its locks
// per call. Two changes that start from the same root give two roots, each
// without the other's change: the caller orders the changes of one tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/btree_node.h"
#include "engine/child_entry.h"
#include "engine/engine_error.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Capacities. Bulk builds fill nodes to the first two; puts split a node that
// reaches the last two.
constexpr size_t kBTreeBulkLeafEntries = 40;
constexpr size_t kBTreeBulkInternalChildren = 78;
constexpr size_t kBTreeLeafSplitEntries = 40;
constexpr size_t kBTreeInternalSplitKeys = 77;
// The deepest tree any walk follows. Every internal node has two children or
// more, so a sound tree this deep would hold more than 2^64 entries; only a
// damaged store is deeper.
constexpr size_t kBTreeMaxDepth = 64;

// One entry as the store holds it under a node hash.
struct StoredNode {
  uint8_t entry_type = 0;     // EntryType of the entry found; a node's is DirectoryIndex
  uint8_t entry_version = 0;  // from the entry header; nodes are written with 0
  Bytes value;
};

// One node to write: key = its node hash, value = its byte form.
struct NodeWrite {
  Bytes hash;
  Bytes bytes;
};

// What the tree operations need of the storage engine. Every node is written
// as an entry of type DirectoryIndex (KV type code 2) keyed by its hash, with
// flags, compression and entry_version 0. Implementations are thread safe as
// far as the engine's entry operations are.
class BTreeNodeStore {
 public:
  virtual ~BTreeNodeStore() = default;

  // The live entry under `hash` (get_entry); with `include_deleted` also one
  // marked deleted (get_entry_including_deleted). nullopt when there is none.
  virtual EngineResult<std::optional<StoredNode>> read_node(ByteView hash,
                                                            bool include_deleted) = 0;
  // Writes all `nodes`, in order, in one step (flush_batch).
  virtual EngineResult<void> write_nodes(std::vector<NodeWrite> nodes) = 0;
  // Writes one node (store_entry), even when an entry of that hash exists.
  virtual EngineResult<void> write_node(ByteView hash, ByteView bytes) = 0;

  // The live node under `hash` decoded, for a change that replaces it:
  // exactly what read_node(hash, false) and decode_btree_node give, with
  // their errors; nullopt when there is no entry. A store may hand over a
  // node it kept from write_decoded_nodes instead of reading it.
  virtual EngineResult<std::optional<BTreeNode>> take_node(ByteView hash, size_t hash_len);
  // write_nodes, with decoded[i] the node nodes[i] encodes (none: not to be
  // kept); a store may keep them for take_node.
  virtual EngineResult<void> write_decoded_nodes(std::vector<NodeWrite> nodes,
                                                 std::vector<std::optional<BTreeNode>> decoded) {
    (void)decoded;
    return write_nodes(std::move(nodes));
  }
};

// Every operation below takes H, the database's hash length, and the id of its
// hash algorithm. Any id but 1 fails with InvalidHashAlgorithm wherever a node
// would be stored. REQUIRES: hash_len is the length of that algorithm's digest.

// Encodes `node`, computes its hash and writes it; returns the hash.
EngineResult<Bytes> store_btree_node(BTreeNodeStore& store, const BTreeNode& node, size_t hash_len,
                                     uint16_t hash_algorithm);

// Builds a tree of all `entries` and returns its root hash. The entries are
// sorted by name (stable: equal names are not merged and keep their order) and
// cut into leaves of 40, the last holding the rest; no entries give one empty
// leaf. Each node is written once, bottom-up, without a read. On failure the
// nodes already written stay in the log, unreferenced.
EngineResult<Bytes> btree_insert_many(BTreeNodeStore& store, std::vector<ChildEntry> entries,
                                      size_t hash_len, uint16_t hash_algorithm);

// Stacks internal nodes of up to 78 children over `children` until one node
// is left and returns its hash. separators[i] lies between children[i] and
// children[i + 1]. REQUIRES: separators.size() + 1 == children.size() >= 1.
EngineResult<Bytes> build_btree_levels(BTreeNodeStore& store, std::vector<Bytes> children,
                                       std::vector<std::string> separators, size_t hash_len,
                                       uint16_t hash_algorithm);

struct BTreeRoot {
  Bytes hash;
  Bytes bytes;  // the root node's byte form: the directory's new content
};

// Inserts `entry`, or replaces the entry of its name, in the tree whose root
// node is `root_bytes`, splitting a leaf that reaches 40 entries and an
// internal node that reaches 77 keys. Every changed node goes to the store in
// one write_nodes call, bottom-up; a failure before it writes nothing.
// NotFound "B-tree child not found: {hex}" when a child on the path is
// missing; decoding errors of the nodes read are returned, and so are the
// ancestor and depth errors of btree_collect_entries.
EngineResult<BTreeRoot> btree_upsert(BTreeNodeStore& store, ByteView root_bytes,
                                     const ChildEntry& entry, size_t hash_len,
                                     uint16_t hash_algorithm);

// The same as btree_upsert of each of `entries` in turn, each applied to the
// root the one before left, done in one pass: the nodes are decoded once,
// changed in memory, and each node of the final tree that the puts changed is
// encoded, hashed and handed to the store once, children before parents, in
// one write_nodes call. The tree comes out exactly as the puts one by one
// would leave it. No entries: the root as given, nothing written. A failure
// writes nothing; its errors are those of btree_upsert.
EngineResult<BTreeRoot> btree_upsert_many(BTreeNodeStore& store, ByteView root_bytes,
                                          std::span<const ChildEntry> entries, size_t hash_len,
                                          uint16_t hash_algorithm);

// Removes the entry named `name` from the tree rooted at `root_hash`, writing
// each changed node as it goes. Returns the new root hash, or nullopt when
// the tree became empty. A name not in the tree rewrites its path unchanged
// and gives back `root_hash`. NotFound "B-tree root not found" when the root
// or a child on the path names no entry; decoding errors and the ancestor
// and depth errors of btree_collect_entries are returned. On failure the nodes already
// written stay, unreferenced, and the caller keeps its old root.
EngineResult<std::optional<Bytes>> btree_remove(BTreeNodeStore& store, ByteView root_hash,
                                                std::string_view name, size_t hash_len,
                                                uint16_t hash_algorithm);

// The file tree's name for btree_remove.
inline EngineResult<std::optional<Bytes>> btree_delete(BTreeNodeStore& store, ByteView root_hash,
                                                       std::string_view name, size_t hash_len,
                                                       uint16_t hash_algorithm) {
  return btree_remove(store, root_hash, name, hash_len, hash_algorithm);
}

// An unreadable part of a tree met by a tolerant listing.
struct DamagedNode {
  std::string message;        // the error's Display text
  std::optional<Bytes> hash;  // the node whose reading failed; nullopt for a root
                              // given without its hash whose bytes do not decode
  bool operator==(const DamagedNode&) const = default;
};
using BTreeDamage = DamagedNode;  // the file tree's name for it

struct BTreeListing {
  std::vector<ChildEntry> entries;  // in tree order: ascending by name bytes
  std::vector<DamagedNode> damage;  // empty unless tolerant
};

// Lists every entry of the tree whose root node is `bytes` (stored under
// `entry_version`; 0 for bytes held without a header). `node_hash` is the
// root's hash when the caller knows it. Children are read with
// read_node(include_deleted). Failures of a node: a read error; no entry
// (NotFound "B-tree node not found: {hex}"); an entry of another type
// (CorruptEntry at offset 0 "B-tree node hash resolved to {type name} entry");
// a node that names itself among its own ancestors (CorruptEntry at offset 0
// "B-tree node {hex} is its own ancestor", a damaged store); a node met a
// second time, under another parent (CorruptEntry at offset 0 "B-tree node
// {hex} is linked more than once"); a node below kBTreeMaxDepth levels
// (CorruptEntry at offset 0 "B-tree node {hex} lies deeper than 64 levels");
// a decoding error. The walk so reads each node once and recurses at most
// kBTreeMaxDepth levels, whatever the store holds. Not `tolerant`: the first
// such failure is returned. `tolerant`: each failure becomes one
// DamagedNode, its subtree is skipped and the walk goes on, so the call
// always succeeds with every entry it could reach.
EngineResult<BTreeListing> btree_collect_entries(BTreeNodeStore& store,
                                                 std::optional<ByteView> node_hash, ByteView bytes,
                                                 uint8_t entry_version, size_t hash_len,
                                                 bool include_deleted, bool tolerant);

}  // namespace fenndb::engine
