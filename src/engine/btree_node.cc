// B-tree node, little-endian:
//
//   leaf     := 0x00 count:u16 child*            (child as in child_entry.cc)
//   internal := 0x01 k:u16 key{k} child_hash:H{k+1} ignored*
//   key      := len:u16 utf8{len}
//
// A leaf's count is only tested for 0; the children are all the bytes after
// it. node hash := BLAKE3("btree:" node)
#include "engine/btree_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/binary_utils.h"

namespace fenndb::engine {

namespace {

// Turns B-tree nodes into their stored bytes and back, hashes those bytes, and makes the edits and
// splits from which tree changes are built. Encoding picks its path by the variant and decoding by
// the kind byte; leaf contents go through the child entry functions, while internal nodes are laid
// out here. The searches and inserts rest on one name order and work only while the vectors stay
// sorted. None of the edits looks at a node's capacity, so the caller decides when to split; the
// separator a split returns is what insert_separator expects for the parent.
constexpr size_t kHeaderSize = 3;  // kind, count
constexpr std::string_view kNodeHashPrefix = "btree:";

EngineError node_error(uint64_t offset, std::string reason) {
  return EngineError::corrupt_entry(offset, std::move(reason));
}

void put_header(Bytes& out, uint8_t kind, size_t count) {
  out.push_back(kind);
  put_le<uint16_t>(out, static_cast<uint16_t>(count));
}

EngineResult<Bytes> encode_leaf(const BTreeLeaf& leaf, size_t hash_len) {
  Bytes body = FENNDB_TRY(encode_dir_entries(leaf.entries, hash_len));
  Bytes out;
  out.reserve(kHeaderSize + body.size());
  put_header(out, kBTreeLeafKind, leaf.entries.size());
  append(out, body);
  return out;
}

EngineResult<Bytes> encode_internal(const BTreeInternal& node) {
  size_t total = kHeaderSize;
  for (const std::string& key : node.keys) {
    // The check sits in the sizing pass so that the narrowing cast in the write loop loses
    // nothing: a key of 65535 bytes passes, one of 65536 fails before any output exists.
    if (key.size() > std::numeric_limits<uint16_t>::max()) {
      return EngineError::invalid_input(
          fmt::format("B-tree key too long: {} bytes exceeds u16 max (65535)", key.size()));
    }
    total += 2 + key.size();
  }
  for (const Bytes& child : node.children) total += child.size();
  Bytes out;
  out.reserve(total);
  put_header(out, kBTreeInternalKind, node.keys.size());
  for (const std::string& key : node.keys) {
    put_le<uint16_t>(out, static_cast<uint16_t>(key.size()));
    append(out, as_bytes(key));
  }
  for (const Bytes& child : node.children) append(out, child);
  return out;
}

EngineResult<BTreeNode> decode_leaf(ByteView bytes, size_t hash_len) {
  if (bytes.size() < kHeaderSize) return node_error(0, "Leaf node data too short");
  BTreeLeaf leaf;
  if (load_le<uint16_t>(bytes.data() + 1) == 0) return BTreeNode(std::move(leaf));
  // The node's own version was already tested by decode_btree_node; its entries have none of their
  // own, hence the fixed 0.
  leaf.entries = FENNDB_TRY(decode_dir_entries(bytes.subspan(kHeaderSize), hash_len, 0));
  return BTreeNode(std::move(leaf));
}

EngineResult<BTreeNode> decode_internal(ByteView bytes, size_t hash_len) {
  const size_t len = bytes.size();
  if (len < kHeaderSize) return node_error(0, "Internal node data too short");
  const size_t k = load_le<uint16_t>(bytes.data() + 1);
  // pos never passes len, and a key length is at most 65535, so the sums below cannot wrap. With H
  // = 32 and the one key "abc", the length is at 3, the key at 5, and the two child hashes at 8
  // and 40, which makes 72 bytes.
  size_t pos = kHeaderSize;
  BTreeInternal node;
  for (size_t i = 0; i < k; ++i) {
    if (pos + 2 > len) return node_error(pos, "Internal node data too short for key length");
    const size_t n = load_le<uint16_t>(bytes.data() + pos);
    if (pos + 2 + n > len) return node_error(pos + 2, "Internal node data too short for key");
    ByteView key = bytes.subspan(pos + 2, n);
    if (auto fault = check_utf8(key))
      return node_error(pos + 2, "Invalid UTF-8 key: " + fault->describe());
    node.keys.emplace_back(as_text(key));
    pos += 2 + n;
  }
  // The count is untrusted: reserve no more than the remaining bytes can hold.
  node.children.reserve(std::min(k + 1, hash_len == 0 ? 0 : (len - pos) / hash_len));
  // The bound is inclusive because there is one child more than keys: even a node with k = 0 must
  // hold one hash.
  for (size_t i = 0; i <= k; ++i) {
    if (pos + hash_len > len) return node_error(pos, "Internal node data too short for child hash");
    node.children.emplace_back(bytes.begin() + pos, bytes.begin() + pos + hash_len);
    pos += hash_len;
  }
  return BTreeNode(std::move(node));
}

// Index of the first entry whose name is not less than `name`.
std::vector<ChildEntry>::iterator lower_bound_name(std::vector<ChildEntry>& entries,
                                                   std::string_view name) {
  // Binary search, so the entries must already be sorted by name_less. The result is end() when
  // every name is smaller or the list is empty; callers test for that before they dereference it.
  return std::lower_bound(
      entries.begin(), entries.end(), name,
      [](const ChildEntry& e, std::string_view n) { return name_less(e.name, n); });
}

}  // namespace

EngineResult<Bytes> encode_btree_node(const BTreeNode& node, size_t hash_len) {
  if (const auto* leaf = std::get_if<BTreeLeaf>(&node)) return encode_leaf(*leaf, hash_len);
  return encode_internal(std::get<BTreeInternal>(node));
}

EngineResult<BTreeNode> decode_btree_node(ByteView bytes, size_t hash_len, uint8_t entry_version) {
  // The version is tested before any byte is read, so an unsupported one is reported even for
  // empty content.
  if (entry_version != 0) return EngineError::invalid_entry_version(entry_version);
  // Must precede the switch, which reads bytes[0].
  if (bytes.empty()) return node_error(0, "Empty B-tree node data");
  switch (bytes[0]) {
    case kBTreeLeafKind:
      return decode_leaf(bytes, hash_len);
    case kBTreeInternalKind:
      return decode_internal(bytes, hash_len);
    default:
      return node_error(0, fmt::format("Unknown B-tree node type: 0x{:02x}", bytes[0]));
  }
}

EngineResult<Hash32> btree_node_hash(const BTreeNode& node, size_t hash_len,
                                     uint16_t hash_algorithm) {
  Bytes encoded = FENNDB_TRY(encode_btree_node(node, hash_len));
  return btree_node_hash_of_bytes(encoded, hash_algorithm);
}

EngineResult<Hash32> btree_node_hash_of_bytes(ByteView encoding, uint16_t hash_algorithm) {
  if (hash_algorithm != 1) return EngineError::invalid_hash_algorithm(hash_algorithm);
  // The prefix is part of the digest, so a node's key differs from the plain BLAKE3 of its bytes.
  // Changing it would make stored nodes unreachable under the hashes their parents hold.
  return blake3({as_bytes(kNodeHashPrefix), encoding});
}

void leaf_upsert(std::vector<ChildEntry>& entries, ChildEntry entry) {
  auto it = lower_bound_name(entries, entry.name);
  // An equal name can only be at the position found. Otherwise that position is the insertion
  // point: "b" put into "a", "c" finds "c" and goes before it, which keeps the order and each name
  // single.
  if (it != entries.end() && it->name == entry.name) {
    *it = std::move(entry);
  } else {
    entries.insert(it, std::move(entry));
  }
}

bool leaf_remove(std::vector<ChildEntry>& entries, std::string_view name) {
  auto it = lower_bound_name(entries, name);
  if (it == entries.end() || it->name != name) return false;
  // This may leave the list empty; what becomes of an empty leaf is left to the caller.
  entries.erase(it);
  return true;
}

LeafSplit split_leaf(std::vector<ChildEntry> entries) {
  LeafSplit s;
  // Rounds down, so the right half gets the odd entry: 40 entries give 20 and 20, 41 give 20 and
  // 21, and a single entry leaves the left half empty.
  const auto mid = entries.begin() + static_cast<ptrdiff_t>(entries.size() / 2);
  s.right.assign(std::make_move_iterator(mid), std::make_move_iterator(entries.end()));
  entries.erase(mid, entries.end());
  s.left = std::move(entries);
  // The separator is a copy, since the entry itself must stay in the right leaf, where names equal
  // to the key are looked up. It is read from the right half because the originals have been moved
  // from.
  if (!s.right.empty()) s.separator = s.right.front().name;
  return s;
}

size_t separator_index(const std::vector<std::string>& keys, std::string_view name) {
  // A name equal to a key gets that key's own index. This is a place among the keys, not the child
  // to descend into: with keys "d", "m", the name "d" gives 0, though its entry belongs under
  // children[1].
  auto it = std::lower_bound(keys.begin(), keys.end(), name,
                             [](const std::string& k, std::string_view n) { return name_less(k, n); });
  return static_cast<size_t>(it - keys.begin());
}

void insert_separator(BTreeInternal& node, std::string name, Bytes child) {
  // Found before name is moved away. With keys d, m and children A, B, C, adding h with child X
  // gives p = 1, so keys d, h, m and children A, B, X, C: B keeps the names below h and X takes
  // those from h up to m.
  const size_t p = separator_index(node.keys, name);
  node.keys.insert(node.keys.begin() + static_cast<ptrdiff_t>(p), std::move(name));
  const size_t at = std::min(p + 1, node.children.size());
  node.children.insert(node.children.begin() + static_cast<ptrdiff_t>(at), std::move(child));
}

InternalSplit split_internal(BTreeInternal node) {
  InternalSplit s;
  const size_t k = node.keys.size();
  // Without a key there is nothing to divide at: the whole node comes back as left, with an empty
  // separator and an empty right half.
  if (k == 0) {
    s.left = std::move(node);
    return s;
  }
  // With 77 keys and 78 children m is 38: the left gets keys 0 to 37 and children 0 to 38, the
  // right keys 39 to 76 and children 39 to 77. Each half again has one child more than keys.
  const size_t m = k / 2;
  // Both ends are clamped to the vector, to first, so the iterators stay in range even if children
  // is shorter than the keys imply.
  auto mv = [](auto& v, size_t from, size_t to) {
    to = std::min(to, v.size());
    from = std::min(from, to);
    return std::remove_reference_t<decltype(v)>(std::make_move_iterator(v.begin() + from),
                                                std::make_move_iterator(v.begin() + to));
  };
  // Unlike a leaf's separator, this key is moved out, not copied: it only guides the search, so no
  // entry is lost when neither half keeps it.
  s.separator = std::move(node.keys[m]);
  s.left.keys = mv(node.keys, 0, m);
  s.left.children = mv(node.children, 0, m + 1);
  s.right.keys = mv(node.keys, m + 1, k);
  s.right.children = mv(node.children, m + 1, k + 1);
  return s;
}

}  // namespace fenndb::engine
