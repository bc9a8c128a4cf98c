/*
 * Keeps directory entries in a copy-on-write B-tree whose nodes are stored under the hash of their
 * own bytes. A change rewrites the nodes from the touched leaf up to the root and gives the caller
 * a new root; nodes off that path are shared with the old tree. Single puts recurse over stored
 * nodes and collect one batch, bulk puts work on decoded nodes in memory and encode them at the
 * end, and removals store each node as the recursion returns. Listing walks the children left to
 * right and can either stop at the first damaged node or record it and go on. The recursions carry
 * the hashes above the current node, so that a cycle or an endless chain ends in an error.
 */
#include "engine/btree.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/format.h"

namespace fenndb::engine {

namespace {

Bytes to_bytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// children[j] holds or would hold `name`: j = the number of keys <= name.
size_t child_index(const std::vector<std::string>& keys, std::string_view name) {
  // upper_bound sends a name equal to a key to the right of it: a name equal to keys[0] gives 1.
  // Leaves therefore have to be split so that the separator's own name lies in the right half.
  auto it =
      std::upper_bound(keys.begin(), keys.end(), name,
                       [](std::string_view n, const std::string& key) { return name_less(n, key); });
  return static_cast<size_t>(it - keys.begin());
}

size_t child_index(const BTreeInternal& node, std::string_view name) {
  return child_index(node.keys, name);
}

EngineResult<NodeWrite> encode_and_hash(const BTreeNode& node, size_t hash_len,
                                        uint16_t hash_algorithm) {
  Bytes bytes = FENNDB_TRY(encode_btree_node(node, hash_len));
  // The hash is taken over the encoded bytes, so a node can be encoded only once the hashes of its
  // children are final. That is why the writers here work from the leaves upward.
  Hash32 hash = FENNDB_TRY(btree_node_hash_of_bytes(bytes, hash_algorithm));
  return NodeWrite{Bytes(hash.begin(), hash.end()), std::move(bytes)};
}

// Hashes of the nodes above the one being read. Node hashes name their own
// bytes, so a hash met again below itself can only come from a damaged store;
// following it would never end.
using Ancestors = std::vector<Bytes>;

// A chain this long cannot come from a sound tree; following it further
// would only deepen the recursion.
EngineResult<void> check_depth(const Ancestors& path, ByteView hash) {
  // The path holds the levels above the node, so a node is refused once kBTreeMaxDepth of them are
  // recorded.
  if (path.size() >= kBTreeMaxDepth) {
    return EngineError::corrupt_entry(
        0, fmt::format("B-tree node {} lies deeper than {} levels", to_hex(hash), kBTreeMaxDepth));
  }
  return {};
}

EngineResult<void> check_not_ancestor(const Ancestors& path, ByteView hash) {
  for (const Bytes& a : path) {
    if (std::ranges::equal(a, hash)) {
      return EngineError::corrupt_entry(
          0, fmt::format("B-tree node {} is its own ancestor", to_hex(hash)));
    }
  }
  return check_depth(path, hash);
}

// ---- btree_upsert ----

struct PutContext {
  BTreeNodeStore& store;
  size_t hash_len;
  uint16_t hash_algorithm;
  std::vector<NodeWrite> batch;  // bottom-up; the last item is the newest node
  // Starts empty at the root, whose bytes the put receives without a hash. An error leaves hashes
  // on it, which is harmless because the context ends with the failed put.
  Ancestors path;
};

// Replaces one child by two in the parent. The separator must sort after the names in `left` and
// not after those in `right`, or child_index would look in the wrong half.
struct Split {
  Bytes left;
  std::string separator;
  Bytes right;
};
using PutResult = std::variant<Bytes, Split>;  // the node's new hash, or its halves

EngineResult<Bytes> add_to_batch(PutContext& c, const BTreeNode& node) {
  NodeWrite w = FENNDB_TRY(encode_and_hash(node, c.hash_len, c.hash_algorithm));
  // Copied before the move below, since the caller needs the hash to link this node from its
  // parent.
  Bytes hash = w.hash;
  c.batch.push_back(std::move(w));
  return hash;
}

EngineResult<BTreeNode> read_child(BTreeNodeStore& store, size_t hash_len, const Ancestors& path,
                                   ByteView hash) {
  // Checked before the read, so a cyclic link costs no further access to the store.
  FENNDB_TRY(check_not_ancestor(path, hash));
  std::optional<StoredNode> found = FENNDB_TRY(store.read_node(hash, false));
  if (!found) return EngineError::not_found("B-tree child not found: " + to_hex(hash));
  return decode_btree_node(found->value, hash_len, found->entry_version);
}

// As read_child, through take_node: the node is about to be replaced.
EngineResult<BTreeNode> take_child(BTreeNodeStore& store, size_t hash_len, const Ancestors& path,
                                   ByteView hash) {
  FENNDB_TRY(check_not_ancestor(path, hash));
  std::optional<BTreeNode> found = FENNDB_TRY(store.take_node(hash, hash_len));
  if (!found) return EngineError::not_found("B-tree child not found: " + to_hex(hash));
  return std::move(*found);
}

EngineResult<BTreeNode> read_child_for_put(PutContext& c, ByteView hash) {
  return read_child(c.store, c.hash_len, c.path, hash);
}

EngineResult<PutResult> upsert_node(PutContext& c, BTreeNode node, const ChildEntry& entry);

EngineResult<PutResult> upsert_leaf(PutContext& c, BTreeLeaf leaf, const ChildEntry& entry) {
  leaf_upsert(leaf.entries, entry);
  // The size is tested after the upsert: a leaf that reaches kBTreeLeafSplitEntries is split at
  // once, and a leaf below it is kept whole. Replacing an existing name follows the same test.
  if (leaf.entries.size() < kBTreeLeafSplitEntries)
    return PutResult(FENNDB_TRY(add_to_batch(c, leaf)));
  LeafSplit s = split_leaf(std::move(leaf.entries));
  Bytes left = FENNDB_TRY(add_to_batch(c, BTreeLeaf{std::move(s.left)}));
  Bytes right = FENNDB_TRY(add_to_batch(c, BTreeLeaf{std::move(s.right)}));
  return PutResult(Split{std::move(left), std::move(s.separator), std::move(right)});
}

EngineResult<PutResult> upsert_internal(PutContext& c, BTreeInternal node,
                                        const ChildEntry& entry) {
  const size_t j = child_index(node, entry.name);
  BTreeNode child = FENNDB_TRY(read_child_for_put(c, node.children[j]));
  // Pushed only after the child has been read, because read_child would otherwise find the child's
  // own hash on the path and report a cycle.
  c.path.push_back(node.children[j]);
  PutResult below = FENNDB_TRY(upsert_node(c, std::move(child), entry));
  c.path.pop_back();

  if (Bytes* hash = std::get_if<Bytes>(&below)) {
    node.children[j] = std::move(*hash);
    return PutResult(FENNDB_TRY(add_to_batch(c, node)));
  }
  Split& s = std::get<Split>(below);
  // The left half takes the old child's slot and the right half goes in with the separator, so the
  // node gains one key and one child. This may fill the node in turn, and the split then travels
  // up another level.
  node.children[j] = std::move(s.left);
  insert_separator(node, std::move(s.separator), std::move(s.right));
  if (node.keys.size() < kBTreeInternalSplitKeys)
    return PutResult(FENNDB_TRY(add_to_batch(c, node)));
  InternalSplit halves = split_internal(std::move(node));
  Bytes left = FENNDB_TRY(add_to_batch(c, halves.left));
  Bytes right = FENNDB_TRY(add_to_batch(c, halves.right));
  return PutResult(Split{std::move(left), std::move(halves.separator), std::move(right)});
}

EngineResult<PutResult> upsert_node(PutContext& c, BTreeNode node, const ChildEntry& entry) {
  if (auto* leaf = std::get_if<BTreeLeaf>(&node)) return upsert_leaf(c, std::move(*leaf), entry);
  return upsert_internal(c, std::move(std::get<BTreeInternal>(node)), entry);
}

// ---- btree_upsert_many ----
//
// The puts run on decoded nodes held in memory; a node is read at most once
// and encoded once, at the end. Each step takes the same decisions as
// upsert_node, so the final nodes are byte for byte those of the puts one by
// one.

struct HeldNode;

// Has three states: a hash without a node is still only in the store; a hash with a node was read,
// and the hash names its old bytes; an empty hash with a node was made in memory and gets its hash
// in encode_held.
struct HeldChild {
  Bytes hash;                      // as stored; empty for a node made by this run
  std::unique_ptr<HeldNode> node;  // null until read
};

struct HeldNode {
  bool leaf = true;
  // Set on each node a put passes through, so a changed node has changed nodes all the way up to
  // the root. encode_held relies on this when it skips a child that is not changed.
  bool changed = false;
  std::vector<ChildEntry> entries;  // a leaf's
  std::vector<std::string> keys;    // an internal node's, with children
  std::vector<HeldChild> children;
};

std::unique_ptr<HeldNode> held(BTreeNode node) {
  auto out = std::make_unique<HeldNode>();
  if (auto* leaf = std::get_if<BTreeLeaf>(&node)) {
    out->entries = std::move(leaf->entries);
    return out;
  }
  BTreeInternal& in = std::get<BTreeInternal>(node);
  out->leaf = false;
  out->keys = std::move(in.keys);
  out->children.reserve(in.children.size());
  // Children start unread, so only those on the way to some entry are ever loaded.
  for (Bytes& child : in.children) out->children.push_back(HeldChild{std::move(child), nullptr});
  return out;
}

std::unique_ptr<HeldNode> changed_leaf(std::vector<ChildEntry> entries) {
  auto out = std::make_unique<HeldNode>();
  out->changed = true;
  out->entries = std::move(entries);
  return out;
}

std::unique_ptr<HeldNode> changed_internal(std::vector<std::string> keys,
                                           std::vector<HeldChild> children) {
  auto out = std::make_unique<HeldNode>();
  out->leaf = false;
  out->changed = true;
  out->keys = std::move(keys);
  out->children = std::move(children);
  return out;
}

struct HeldSplit {
  std::unique_ptr<HeldNode> left;
  std::string separator;
  std::unique_ptr<HeldNode> right;
};

struct ManyContext {
  BTreeNodeStore& store;
  size_t hash_len;
  Ancestors path;  // the stored hashes of the nodes above, the root not counted
};

template <class T>
std::vector<T> moved_range(std::vector<T>& v, size_t from, size_t to) {
  // Both ends are clamped to the vector, so a range reaching past the end comes out shorter or
  // empty instead of running out of bounds.
  to = std::min(to, v.size());
  from = std::min(from, to);
  return std::vector<T>(std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(from)),
                        std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(to)));
}

// As insert_separator and split_internal, over held children.
void insert_held_separator(HeldNode& node, std::string name, std::unique_ptr<HeldNode> child) {
  // The position has to be found before `name` is moved into the keys. The separator lands at p
  // and its right-hand child at p + 1, which keeps one child more than keys.
  const size_t p = separator_index(node.keys, name);
  node.keys.insert(node.keys.begin() + static_cast<ptrdiff_t>(p), std::move(name));
  const size_t at = std::min(p + 1, node.children.size());
  node.children.insert(node.children.begin() + static_cast<ptrdiff_t>(at),
                       HeldChild{Bytes{}, std::move(child)});
}

HeldSplit split_held_internal(HeldNode& node) {
  const size_t k = node.keys.size();
  // The middle key moves up and stays in neither half. With 6 keys and 7 children m is 3: the left
  // half gets keys 0 to 2 and children 0 to 3, the right half keys 4 and 5 and children 4 to 6.
  const size_t m = k / 2;
  HeldSplit s;
  s.separator = std::move(node.keys[m]);
  s.left = changed_internal(moved_range(node.keys, 0, m), moved_range(node.children, 0, m + 1));
  s.right =
      changed_internal(moved_range(node.keys, m + 1, k), moved_range(node.children, m + 1, k + 1));
  return s;
}

// Puts one entry below `node` and returns the halves if the node had to split. In that case the
// contents of `node` have been moved out, and the caller must put the halves in its place. An
// error can leave the held tree half changed; it is then dropped, as nothing has been written yet.
EngineResult<std::optional<HeldSplit>> put_held(ManyContext& c, HeldNode& node,
                                                const ChildEntry& entry) {
  node.changed = true;
  if (node.leaf) {
    leaf_upsert(node.entries, entry);
    if (node.entries.size() < kBTreeLeafSplitEntries) return std::optional<HeldSplit>();
    LeafSplit s = split_leaf(std::move(node.entries));
    return std::optional<HeldSplit>(HeldSplit{changed_leaf(std::move(s.left)),
                                              std::move(s.separator),
                                              changed_leaf(std::move(s.right))});
  }
  const size_t j = child_index(node.keys, entry.name);
  HeldChild& child = node.children[j];
  if (!child.node) {
    child.node = held(FENNDB_TRY(take_child(c.store, c.hash_len, c.path, child.hash)));
  } else {
    // A held node was checked for cycles when it was read, or was made in memory, but its depth
    // can still grow: each split of the root puts one more level above it.
    FENNDB_TRY(check_depth(c.path, child.hash));
  }
  // May be an empty hash, for a node made in memory. It matches no stored hash but still counts as
  // a level for check_depth.
  c.path.push_back(child.hash);
  std::optional<HeldSplit> below = FENNDB_TRY(put_held(c, *child.node, entry));
  c.path.pop_back();
  if (!below) return std::optional<HeldSplit>();
  // The left half is a new node, so the old hash no longer names it. Both assignments must come
  // before insert_held_separator, which can reallocate node.children and leave `child` dangling.
  child.hash.clear();
  child.node = std::move(below->left);
  insert_held_separator(node, std::move(below->separator), std::move(below->right));
  if (node.keys.size() < kBTreeInternalSplitKeys) return std::optional<HeldSplit>();
  return std::optional<HeldSplit>(split_held_internal(node));
}

// Encodes every changed node under `node` and the node itself, children
// first, into `out`, and each node so encoded into `decoded`; returns the
// node's hash.
EngineResult<Bytes> encode_held(HeldNode& node, size_t hash_len, uint16_t hash_algorithm,
                                std::vector<NodeWrite>& out,
                                std::vector<std::optional<BTreeNode>>& decoded) {
  BTreeNode encoded;
  if (node.leaf) {
    encoded = BTreeLeaf{std::move(node.entries)};
  } else {
    BTreeInternal in;
    in.keys = std::move(node.keys);
    in.children.reserve(node.children.size());
    for (HeldChild& child : node.children) {
      // A child that was never read, or not changed, keeps the hash it is stored under and its
      // subtree is not visited.
      if (child.node && child.node->changed) {
        child.hash = FENNDB_TRY(encode_held(*child.node, hash_len, hash_algorithm, out, decoded));
      }
      in.children.push_back(std::move(child.hash));
    }
    encoded = std::move(in);
  }
  NodeWrite w = FENNDB_TRY(encode_and_hash(encoded, hash_len, hash_algorithm));
  Bytes hash = w.hash;
  out.push_back(std::move(w));
  decoded.push_back(std::move(encoded));
  return hash;
}

// ---- btree_remove ----

struct RemoveContext {
  BTreeNodeStore& store;
  size_t hash_len;
  uint16_t hash_algorithm;
  Ancestors path;
};

// Returns the hash that now stands for this subtree, or nothing when its last entry is gone.
// Children are stored before the parent that names them, so a failure midway leaves the old root
// and its nodes as they were.
EngineResult<std::optional<Bytes>> remove_below(RemoveContext& c, ByteView hash,
                                                std::string_view name) {
  FENNDB_TRY(check_not_ancestor(c.path, hash));
  std::optional<StoredNode> found = FENNDB_TRY(c.store.read_node(hash, false));
  if (!found) return EngineError::not_found("B-tree root not found");
  BTreeNode node = FENNDB_TRY(decode_btree_node(found->value, c.hash_len, found->entry_version));

  if (auto* leaf = std::get_if<BTreeLeaf>(&node)) {
    // A leaf that still has entries is stored again whether or not `name` was in it. Small leaves
    // are not merged with their neighbours; only an emptied one disappears.
    leaf_remove(leaf->entries, name);
    if (leaf->entries.empty()) return std::optional<Bytes>();
    return std::optional<Bytes>(
        FENNDB_TRY(store_btree_node(c.store, node, c.hash_len, c.hash_algorithm)));
  }

  BTreeInternal& in = std::get<BTreeInternal>(node);
  const size_t j = child_index(in, name);
  // Unlike the puts, a removal knows the root's hash, so the root is on the path too and a link
  // back to it is caught.
  c.path.push_back(to_bytes(hash));
  std::optional<Bytes> child = FENNDB_TRY(remove_below(c, in.children[j], name));
  c.path.pop_back();

  if (child) {
    in.children[j] = std::move(*child);
  } else {
    // The emptied child goes with the key that bounds it: its right key, or
    // its left one for the last child.
    if (j < in.keys.size()) {
      in.keys.erase(in.keys.begin() + static_cast<ptrdiff_t>(j));
    } else if (!in.keys.empty()) {
      in.keys.pop_back();
    }
    in.children.erase(in.children.begin() + static_cast<ptrdiff_t>(j));
    if (in.children.empty()) return std::optional<Bytes>();
    // A node with one child would only add a level, so the child's hash is handed up in its place
    // and nothing is written here. At the root this makes the tree one level lower.
    if (in.children.size() == 1) return std::optional<Bytes>(std::move(in.children.front()));
  }
  return std::optional<Bytes>(
      FENNDB_TRY(store_btree_node(c.store, node, c.hash_len, c.hash_algorithm)));
}

// ---- btree_collect_entries ----

struct Walk {
  BTreeNodeStore& store;
  size_t hash_len;
  bool include_deleted;
  bool tolerant;
  Ancestors path;
  BTreeListing out;
  // Children of distinct nodes cover distinct names, so a sound tree links
  // every node once; a node linked twice would multiply the walk.
  std::set<Bytes> visited;
};

// Not tolerant: the error. Tolerant: one damage record, and the walk goes on.
EngineResult<void> node_failed(Walk& w, std::optional<ByteView> hash, EngineError error) {
  // Each failure in the walk passes through here, so a tolerant walk never returns an error and
  // skips just the subtree below the damaged node.
  if (!w.tolerant) return error;
  w.out.damage.push_back(
      DamagedNode{error.to_string(), hash ? std::optional<Bytes>(to_bytes(*hash)) : std::nullopt});
  return {};
}

EngineResult<void> collect_child(Walk& w, ByteView hash);

EngineResult<void> collect_node(Walk& w, std::optional<ByteView> hash, ByteView bytes,
                                uint8_t entry_version) {
  EngineResult<BTreeNode> node = decode_btree_node(bytes, w.hash_len, entry_version);
  if (!node.ok()) return node_failed(w, hash, std::move(node).error());
  if (auto* leaf = std::get_if<BTreeLeaf>(&*node)) {
    // Children are visited from left to right, so a sound tree yields its entries in name order
    // without sorting.
    std::ranges::move(leaf->entries, std::back_inserter(w.out.entries));
    return {};
  }
  if (hash) {
    w.path.push_back(to_bytes(*hash));
    // Needed for the root, which does not come through collect_child; for other nodes the hash is
    // already in the set.
    w.visited.insert(to_bytes(*hash));
  } else {
    w.path.emplace_back();  // the root without a hash still counts a level
  }
  for (const Bytes& child : std::get<BTreeInternal>(*node).children) {
    FENNDB_TRY(collect_child(w, child));
  }
  // Reached in each tolerant walk, because collect_child then returns no errors. In a strict walk
  // an error skips the pop and ends the whole walk.
  w.path.pop_back();
  return {};
}

EngineResult<void> collect_child(Walk& w, ByteView hash) {
  // Comes before the `visited` test because an ancestor is in that set too: a cycle is thus
  // reported as a cycle and not as a second link.
  if (auto cycle = check_not_ancestor(w.path, hash); !cycle.ok()) {
    return node_failed(w, hash, std::move(cycle).error());
  }
  if (!w.visited.insert(to_bytes(hash)).second) {
    return node_failed(w, hash,
                       EngineError::corrupt_entry(0, fmt::format("B-tree node {} is linked more "
                                                                 "than once",
                                                                 to_hex(hash))));
  }
  EngineResult<std::optional<StoredNode>> read = w.store.read_node(hash, w.include_deleted);
  if (!read.ok()) return node_failed(w, hash, std::move(read).error());
  if (!*read)
    return node_failed(w, hash, EngineError::not_found("B-tree node not found: " + to_hex(hash)));
  const StoredNode& found = **read;
  // Tested before decoding, so that a hash leading to another kind of entry is reported by that
  // kind instead of as undecodable node bytes.
  if (found.entry_type != static_cast<uint8_t>(EntryType::DirectoryIndex)) {
    return node_failed(
        w, hash,
        EngineError::corrupt_entry(
            0, fmt::format("B-tree node hash resolved to {} entry",
                           entry_type_name(static_cast<EntryType>(found.entry_type)))));
  }
  return collect_node(w, hash, found.value, found.entry_version);
}

}  // namespace

// Reads and decodes the node without deleting it, and returns nothing when the store has no live
// node under the hash. Bytes that do not decode are an error, not a missing node.
EngineResult<std::optional<BTreeNode>> BTreeNodeStore::take_node(ByteView hash, size_t hash_len) {
  std::optional<StoredNode> found = FENNDB_TRY(read_node(hash, false));
  if (!found) return std::optional<BTreeNode>();
  return std::optional<BTreeNode>(
      FENNDB_TRY(decode_btree_node(found->value, hash_len, found->entry_version)));
}

EngineResult<Bytes> store_btree_node(BTreeNodeStore& store, const BTreeNode& node, size_t hash_len,
                                     uint16_t hash_algorithm) {
  NodeWrite w = FENNDB_TRY(encode_and_hash(node, hash_len, hash_algorithm));
  FENNDB_TRY(store.write_node(w.hash, w.bytes));
  return std::move(w.hash);
}

EngineResult<Bytes> btree_insert_many(BTreeNodeStore& store, std::vector<ChildEntry> entries,
                                      size_t hash_len, uint16_t hash_algorithm) {
  // Leaves are cut from consecutive runs, so the order must be right before the first cut. Equal
  // names keep their input order and are not merged.
  std::ranges::stable_sort(
      entries, [](const ChildEntry& a, const ChildEntry& b) { return name_less(a.name, b.name); });
  // No entries still give a root: one stored empty leaf, in contrast to btree_remove, which
  // returns no root for an emptied tree.
  if (entries.empty()) return store_btree_node(store, BTreeLeaf{}, hash_len, hash_algorithm);

  std::vector<Bytes> leaves;
  std::vector<std::string> separators;
  for (size_t at = 0; at < entries.size(); at += kBTreeBulkLeafEntries) {
    const size_t end = std::min(entries.size(), at + kBTreeBulkLeafEntries);
    // Must be read before the entry is moved into its leaf. The first name of each leaf after the
    // first is its separator, matching child_index, which sends an equal name right. With L
    // entries to a leaf, 2L + 1 entries make three leaves, the last holding one entry, and two
    // separators.
    if (at > 0) separators.push_back(entries[at].name);
    BTreeLeaf leaf;
    leaf.entries.assign(std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(at)),
                        std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
    leaves.push_back(FENNDB_TRY(store_btree_node(store, leaf, hash_len, hash_algorithm)));
  }
  if (leaves.size() == 1) return std::move(leaves.front());
  return build_btree_levels(store, std::move(leaves), std::move(separators), hash_len,
                            hash_algorithm);
}

EngineResult<Bytes> build_btree_levels(BTreeNodeStore& store, std::vector<Bytes> children,
                                       std::vector<std::string> separators, size_t hash_len,
                                       uint16_t hash_algorithm) {
  // The grouping below indexes separators by child position and would run past their end if the
  // counts did not fit. A single child without separators is valid and is returned as it is.
  if (children.empty() || separators.size() + 1 != children.size()) {
    return EngineError::invalid_input(
        fmt::format("B-tree level of {} children needs one separator fewer, not {}",
                    children.size(), separators.size()));
  }
  auto moved = [](auto& v, size_t from, size_t to) {
    return std::remove_reference_t<decltype(v)>(
        std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(from)),
        std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(to)));
  };
  // With groups of 3, children 0 to 6 become 0-2, 3-5 and 6. Separators 0, 1 and 3, 4 stay as
  // keys, 2 and 5 move up, and the last node has one child and no key. The next level again has
  // one separator fewer than children. The group size must be above 1, or the level would never
  // shrink.
  while (children.size() > 1) {
    const size_t n = children.size();
    std::vector<Bytes> next;
    std::vector<std::string> next_separators;
    for (size_t a = 0; a < n; a += kBTreeBulkInternalChildren) {
      const size_t b = std::min(n, a + kBTreeBulkInternalChildren);
      // The separator before a group bounds it from the left: it moves up.
      if (a > 0) next_separators.push_back(std::move(separators[a - 1]));
      BTreeInternal node;
      node.children = moved(children, a, b);
      node.keys = moved(separators, a, b - 1);
      next.push_back(FENNDB_TRY(store_btree_node(store, node, hash_len, hash_algorithm)));
    }
    children = std::move(next);
    separators = std::move(next_separators);
  }
  return std::move(children.front());
}

EngineResult<BTreeRoot> btree_upsert(BTreeNodeStore& store, ByteView root_bytes,
                                     const ChildEntry& entry, size_t hash_len,
                                     uint16_t hash_algorithm) {
  BTreeNode root = FENNDB_TRY(decode_btree_node(root_bytes, hash_len, 0));
  PutContext c{store, hash_len, hash_algorithm, {}, {}};
  PutResult top = FENNDB_TRY(upsert_node(c, std::move(root), entry));
  // The old root has been split, so a new one with one key and two children goes on top. This is
  // the one way a put makes the tree taller.
  if (Split* s = std::get_if<Split>(&top)) {
    BTreeInternal grown;
    grown.keys.push_back(std::move(s->separator));
    grown.children.push_back(std::move(s->left));
    grown.children.push_back(std::move(s->right));
    FENNDB_TRY(add_to_batch(c, grown));
  }
  // The last batch item is the root, as parents are added after their children, and there is one
  // because each put adds a node. It is copied before the batch is moved into the store call; an
  // error up to here has written nothing.
  BTreeRoot out{c.batch.back().hash, c.batch.back().bytes};
  FENNDB_TRY(store.write_nodes(std::move(c.batch)));
  return out;
}

EngineResult<BTreeRoot> btree_upsert_many(BTreeNodeStore& store, ByteView root_bytes,
                                          std::span<const ChildEntry> entries, size_t hash_len,
                                          uint16_t hash_algorithm) {
  // Decoded even when there are no entries, so damaged root bytes are reported rather than handed
  // back as a good root.
  std::unique_ptr<HeldNode> root = held(FENNDB_TRY(decode_btree_node(root_bytes, hash_len, 0)));
  if (entries.empty()) {
    Hash32 hash = FENNDB_TRY(btree_node_hash_of_bytes(root_bytes, hash_algorithm));
    return BTreeRoot{Bytes(hash.begin(), hash.end()), to_bytes(root_bytes)};
  }
  ManyContext c{store, hash_len, {}};
  // Entries go in one at a time and in input order, since that order decides where nodes split.
  for (const ChildEntry& entry : entries) {
    std::optional<HeldSplit> top = FENNDB_TRY(put_held(c, *root, entry));
    if (!top) continue;
    std::vector<std::string> keys;
    keys.push_back(std::move(top->separator));
    std::vector<HeldChild> children;
    children.push_back(HeldChild{Bytes{}, std::move(top->left)});
    children.push_back(HeldChild{Bytes{}, std::move(top->right)});
    // The old root was emptied by the split and is freed here; later entries descend from the new
    // one.
    root = changed_internal(std::move(keys), std::move(children));
  }
  std::vector<NodeWrite> writes;
  std::vector<std::optional<BTreeNode>> decoded;
  FENNDB_TRY(encode_held(*root, hash_len, hash_algorithm, writes, decoded));
  // The next change starts from the root's bytes, not from its node.
  decoded.back().reset();
  BTreeRoot out{writes.back().hash, writes.back().bytes};
  FENNDB_TRY(store.write_decoded_nodes(std::move(writes), std::move(decoded)));
  return out;
}

EngineResult<std::optional<Bytes>> btree_remove(BTreeNodeStore& store, ByteView root_hash,
                                                std::string_view name, size_t hash_len,
                                                uint16_t hash_algorithm) {
  // The path starts empty because remove_below checks and adds the root itself, from its hash.
  RemoveContext c{store, hash_len, hash_algorithm, {}};
  return remove_below(c, root_hash, name);
}

EngineResult<BTreeListing> btree_collect_entries(BTreeNodeStore& store,
                                                 std::optional<ByteView> node_hash, ByteView bytes,
                                                 uint8_t entry_version, size_t hash_len,
                                                 bool include_deleted, bool tolerant) {
  Walk w{store, hash_len, include_deleted, tolerant, {}, {}};
  // A strict walk returns the first error and no entries. A tolerant one succeeds even if the root
  // does not decode, with that failure in `damage` and no entries.
  FENNDB_TRY(collect_node(w, node_hash, bytes, entry_version));
  return std::move(w.out);
}

}  // namespace fenndb::engine
