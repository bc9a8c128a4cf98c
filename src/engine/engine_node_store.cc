/*
 * Stores B-tree nodes in the engine as DirectoryIndex entries found by their hash, and hands them
 * back as raw bytes or, where the engine's cache still has them, already decoded.
 * BufferedNodeStore can stand in front of such a store: its writes collect in a map, and its reads
 * look there first and go below on a miss. Nothing it holds reaches the store below until
 * flush_reachable is called with the final root, so a run of tree operations has to end with that
 * call.
 */
#include "engine/engine_node_store.h"

namespace fenndb::engine {

EngineResult<std::optional<StoredNode>> EngineNodeStore::read_node(ByteView hash,
                                                                   bool include_deleted) {
  std::optional<StoredEntry> e = FENNDB_TRY(
      include_deleted ? engine_.get_entry_including_deleted(hash) : engine_.get_entry(hash));
  if (!e) return std::nullopt;
  return StoredNode{e->header.entry_type, e->header.entry_version, std::move(e->value)};
}

EngineResult<void> EngineNodeStore::write_nodes(std::vector<NodeWrite> nodes) {
  std::vector<BatchEntry> batch;
  batch.reserve(nodes.size());
  for (NodeWrite& n : nodes) {
    batch.push_back(
        BatchEntry::of(EntryType::DirectoryIndex, std::move(n.hash), std::move(n.bytes)));
  }
  FENNDB_TRY(engine_.flush_batch(std::move(batch)));
  return {};
}

EngineResult<void> EngineNodeStore::write_node(ByteView hash, ByteView bytes) {
  FENNDB_TRY(engine_.store_entry(EntryType::DirectoryIndex, hash, bytes));
  return {};
}

EngineResult<std::optional<BTreeNode>> EngineNodeStore::take_node(ByteView hash,
                                                                  size_t hash_len) {
  // A failed lookup is left to the read, which reports it as it always did.
  if (auto at = engine_.live_entry_place(hash); at.ok() && at->has_value()) {
    if (std::optional<BTreeNode> kept = engine_.btree_node_cache().take(hash, (*at)->offset)) {
      return kept;
    }
  }
  return BTreeNodeStore::take_node(hash, hash_len);
}

EngineResult<void> EngineNodeStore::write_decoded_nodes(
    std::vector<NodeWrite> nodes, std::vector<std::optional<BTreeNode>> decoded) {
  std::vector<Bytes> hashes;
  std::vector<size_t> sizes;
  hashes.reserve(nodes.size());
  sizes.reserve(nodes.size());
  std::vector<BatchEntry> batch;
  batch.reserve(nodes.size());
  for (NodeWrite& n : nodes) {
    // Hash and size are taken before the moves below empty the node; the cache needs both once the
    // batch is written.
    hashes.push_back(n.hash);
    sizes.push_back(n.bytes.size());
    batch.push_back(
        BatchEntry::of(EntryType::DirectoryIndex, std::move(n.hash), std::move(n.bytes)));
  }
  const std::vector<uint64_t> offsets = FENNDB_TRY(engine_.flush_batch(std::move(batch)));
  BTreeNodeCache& cache = engine_.btree_node_cache();
  const size_t hash_len = engine_.hash_len();
  // Pairs by position: offsets[i] has to belong to nodes[i], so the batch keeps the order of the
  // nodes.
  for (size_t i = 0; i < decoded.size() && i < offsets.size(); ++i) {
    if (!decoded[i] || !btree_node_round_trips(*decoded[i], hash_len)) continue;
    cache.put(hashes[i], offsets[i], sizes[i], std::move(*decoded[i]));
  }
  return {};
}

EngineResult<std::optional<StoredNode>> BufferedNodeStore::read_node(ByteView hash,
                                                                     bool include_deleted) {
  if (auto it = held_.find(Bytes(hash.begin(), hash.end())); it != held_.end()) {
    // Type and version are filled in to match what EngineNodeStore writes, so a held node looks
    // like a stored one.
    return StoredNode{static_cast<uint8_t>(EntryType::DirectoryIndex), 0, it->second};
  }
  return below_.read_node(hash, include_deleted);
}

EngineResult<void> BufferedNodeStore::write_nodes(std::vector<NodeWrite> nodes) {
  for (NodeWrite& n : nodes) held_.insert_or_assign(std::move(n.hash), std::move(n.bytes));
  return {};
}

EngineResult<void> BufferedNodeStore::write_node(ByteView hash, ByteView bytes) {
  held_.insert_or_assign(Bytes(hash.begin(), hash.end()), Bytes(bytes.begin(), bytes.end()));
  return {};
}

EngineResult<void> BufferedNodeStore::flush_reachable(ByteView root) {
  std::vector<NodeWrite> out;
  // Depth-first from the root through held nodes only: a node not held is
  // already in the store, and so is everything under it.
  struct Frame {
    Bytes hash;
    bool expanded = false;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{Bytes(root.begin(), root.end())});
  while (!stack.empty()) {
    // A miss also covers a node two parents share: its first visit moved it to the output, so it
    // is written once.
    auto it = held_.find(stack.back().hash);
    if (it == held_.end()) {
      stack.pop_back();
      continue;
    }
    if (stack.back().expanded) {
      // Reached the second time, when the children are already out. For a held root R with held
      // leaves A and B the output is B, A, R.
      out.push_back(NodeWrite{it->first, std::move(it->second)});
      held_.erase(it);
      stack.pop_back();
      continue;
    }
    // Set before the pushes, after which back() is a child.
    stack.back().expanded = true;
    BTreeNode node = FENNDB_TRY(decode_btree_node(it->second, hash_len_, 0));
    if (const auto* internal = std::get_if<BTreeInternal>(&node)) {
      for (const Bytes& child : internal->children) stack.push_back(Frame{child});
    }
  }
  // What is left belongs to intermediate trees that the final root no longer reaches.
  held_.clear();
  if (out.empty()) return {};
  return below_.write_nodes(std::move(out));
}

}  // namespace fenndb::engine
