#include "engine/btree.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/format.h"

namespace fenndb::engine {

namespace {

Bytes to_bytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// children[j] holds or would hold `name`: j = the number of keys <= name.
size_t child_index(const BTreeInternal& node, std::string_view name) {
  auto it = std::upper_bound(
      node.keys.begin(), node.keys.end(), name,
      [](std::string_view n, const std::string& key) { return name_less(n, key); });
  return static_cast<size_t>(it - node.keys.begin());
}

EngineResult<NodeWrite> encode_and_hash(const BTreeNode& node, size_t hash_len,
                                        uint16_t hash_algorithm) {
  Bytes bytes = FENNDB_TRY(encode_btree_node(node, hash_len));
  Hash32 hash = FENNDB_TRY(btree_node_hash_of_bytes(bytes, hash_algorithm));
  return NodeWrite{Bytes(hash.begin(), hash.end()), std::move(bytes)};
}

// Hashes of the nodes above the one being read. Node hashes name their own
// bytes, so a hash met again below itself can only come from a damaged store;
// following it would never end.
using Ancestors = std::vector<Bytes>;

EngineResult<void> check_not_ancestor(const Ancestors& path, ByteView hash) {
  for (const Bytes& a : path) {
    if (std::ranges::equal(a, hash)) {
      return EngineError::corrupt_entry(
          0, fmt::format("B-tree node {} is its own ancestor", to_hex(hash)));
    }
  }
  // A chain this long cannot come from a sound tree; following it further
  // would only deepen the recursion.
  if (path.size() >= kBTreeMaxDepth) {
    return EngineError::corrupt_entry(
        0, fmt::format("B-tree node {} lies deeper than {} levels", to_hex(hash), kBTreeMaxDepth));
  }
  return {};
}

// ---- btree_upsert ----

struct PutContext {
  BTreeNodeStore& store;
  size_t hash_len;
  uint16_t hash_algorithm;
  std::vector<NodeWrite> batch;  // bottom-up; the last item is the newest node
  Ancestors path;
};

struct Split {
  Bytes left;
  std::string separator;
  Bytes right;
};
using PutResult = std::variant<Bytes, Split>;  // the node's new hash, or its halves

EngineResult<Bytes> add_to_batch(PutContext& c, const BTreeNode& node) {
  NodeWrite w = FENNDB_TRY(encode_and_hash(node, c.hash_len, c.hash_algorithm));
  Bytes hash = w.hash;
  c.batch.push_back(std::move(w));
  return hash;
}

EngineResult<BTreeNode> read_child_for_put(PutContext& c, ByteView hash) {
  FENNDB_TRY(check_not_ancestor(c.path, hash));
  std::optional<StoredNode> found = FENNDB_TRY(c.store.read_node(hash, false));
  if (!found) return EngineError::not_found("B-tree child not found: " + to_hex(hash));
  return decode_btree_node(found->value, c.hash_len, found->entry_version);
}

EngineResult<PutResult> upsert_node(PutContext& c, BTreeNode node, const ChildEntry& entry);

EngineResult<PutResult> upsert_leaf(PutContext& c, BTreeLeaf leaf, const ChildEntry& entry) {
  leaf_upsert(leaf.entries, entry);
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
  c.path.push_back(node.children[j]);
  PutResult below = FENNDB_TRY(upsert_node(c, std::move(child), entry));
  c.path.pop_back();

  if (Bytes* hash = std::get_if<Bytes>(&below)) {
    node.children[j] = std::move(*hash);
    return PutResult(FENNDB_TRY(add_to_batch(c, node)));
  }
  Split& s = std::get<Split>(below);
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

// ---- btree_remove ----

struct RemoveContext {
  BTreeNodeStore& store;
  size_t hash_len;
  uint16_t hash_algorithm;
  Ancestors path;
};

EngineResult<std::optional<Bytes>> remove_below(RemoveContext& c, ByteView hash,
                                                std::string_view name) {
  FENNDB_TRY(check_not_ancestor(c.path, hash));
  std::optional<StoredNode> found = FENNDB_TRY(c.store.read_node(hash, false));
  if (!found) return EngineError::not_found("B-tree root not found");
  BTreeNode node = FENNDB_TRY(decode_btree_node(found->value, c.hash_len, found->entry_version));

  if (auto* leaf = std::get_if<BTreeLeaf>(&node)) {
    leaf_remove(leaf->entries, name);
    if (leaf->entries.empty()) return std::optional<Bytes>();
    return std::optional<Bytes>(
        FENNDB_TRY(store_btree_node(c.store, node, c.hash_len, c.hash_algorithm)));
  }

  BTreeInternal& in = std::get<BTreeInternal>(node);
  const size_t j = child_index(in, name);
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
    std::ranges::move(leaf->entries, std::back_inserter(w.out.entries));
    return {};
  }
  if (hash) {
    w.path.push_back(to_bytes(*hash));
    w.visited.insert(to_bytes(*hash));
  } else {
    w.path.emplace_back();  // the root without a hash still counts a level
  }
  for (const Bytes& child : std::get<BTreeInternal>(*node).children) {
    FENNDB_TRY(collect_child(w, child));
  }
  w.path.pop_back();
  return {};
}

EngineResult<void> collect_child(Walk& w, ByteView hash) {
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

EngineResult<Bytes> store_btree_node(BTreeNodeStore& store, const BTreeNode& node, size_t hash_len,
                                     uint16_t hash_algorithm) {
  NodeWrite w = FENNDB_TRY(encode_and_hash(node, hash_len, hash_algorithm));
  FENNDB_TRY(store.write_node(w.hash, w.bytes));
  return std::move(w.hash);
}

EngineResult<Bytes> btree_insert_many(BTreeNodeStore& store, std::vector<ChildEntry> entries,
                                      size_t hash_len, uint16_t hash_algorithm) {
  std::ranges::stable_sort(
      entries, [](const ChildEntry& a, const ChildEntry& b) { return name_less(a.name, b.name); });
  if (entries.empty()) return store_btree_node(store, BTreeLeaf{}, hash_len, hash_algorithm);

  std::vector<Bytes> leaves;
  std::vector<std::string> separators;
  for (size_t at = 0; at < entries.size(); at += kBTreeBulkLeafEntries) {
    const size_t end = std::min(entries.size(), at + kBTreeBulkLeafEntries);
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
  if (Split* s = std::get_if<Split>(&top)) {
    BTreeInternal grown;
    grown.keys.push_back(std::move(s->separator));
    grown.children.push_back(std::move(s->left));
    grown.children.push_back(std::move(s->right));
    FENNDB_TRY(add_to_batch(c, grown));
  }
  BTreeRoot out{c.batch.back().hash, c.batch.back().bytes};
  FENNDB_TRY(store.write_nodes(std::move(c.batch)));
  return out;
}

EngineResult<std::optional<Bytes>> btree_remove(BTreeNodeStore& store, ByteView root_hash,
                                                std::string_view name, size_t hash_len,
                                                uint16_t hash_algorithm) {
  RemoveContext c{store, hash_len, hash_algorithm, {}};
  return remove_below(c, root_hash, name);
}

EngineResult<BTreeListing> btree_collect_entries(BTreeNodeStore& store,
                                                 std::optional<ByteView> node_hash, ByteView bytes,
                                                 uint8_t entry_version, size_t hash_len,
                                                 bool include_deleted, bool tolerant) {
  Walk w{store, hash_len, include_deleted, tolerant, {}, {}};
  FENNDB_TRY(collect_node(w, node_hash, bytes, entry_version));
  return std::move(w.out);
}

}  // namespace fenndb::engine
