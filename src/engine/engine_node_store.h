// EngineNodeStore: the directory B-tree's node store over a StorageEngine.
// Nodes are DirectoryIndex entries keyed by their hash, written with flags,
// compression and entry version 0.
//
// Thread safety: as the engine's entry operations; the adapter holds only
// the engine reference, which must outlive it.
#pragma once

#include <map>

#include "engine/btree.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

class EngineNodeStore final : public BTreeNodeStore {
 public:
  explicit EngineNodeStore(StorageEngine& engine) : engine_(engine) {}

  EngineResult<std::optional<StoredNode>> read_node(ByteView hash, bool include_deleted) override;
  // One flush_batch.
  EngineResult<void> write_nodes(std::vector<NodeWrite> nodes) override;
  // One store_entry.
  EngineResult<void> write_node(ByteView hash, ByteView bytes) override;
  // A node kept in the engine's BTreeNodeCache when the index still names
  // the entry it was kept for; else read_node and decode.
  EngineResult<std::optional<BTreeNode>> take_node(ByteView hash, size_t hash_len) override;
  // One flush_batch; then each decoded node that reads back as itself is
  // kept with the offset it was written at.
  EngineResult<void> write_decoded_nodes(std::vector<NodeWrite> nodes,
                                         std::vector<std::optional<BTreeNode>> decoded) override;

 private:
  StorageEngine& engine_;
};

// Holds the nodes a run of tree operations writes in memory, over another
// store that serves every other read, and writes at the end only the nodes
// the final tree still uses: many puts into one tree then cost one write of
// the nodes that changed, not one of every path each put rewrote. The tree
// comes out exactly as the same puts one by one would leave it.
//
// Thread safety: none; one tree operation run on one thread.
class BufferedNodeStore final : public BTreeNodeStore {
 public:
  BufferedNodeStore(BTreeNodeStore& below, size_t hash_len) : below_(below), hash_len_(hash_len) {}

  EngineResult<std::optional<StoredNode>> read_node(ByteView hash, bool include_deleted) override;
  EngineResult<void> write_nodes(std::vector<NodeWrite> nodes) override;
  EngineResult<void> write_node(ByteView hash, ByteView bytes) override;

  // Writes the held nodes reachable from `root` (children before their
  // parents) to the store below in one write_nodes call, and forgets all.
  EngineResult<void> flush_reachable(ByteView root);

 private:
  BTreeNodeStore& below_;
  const size_t hash_len_;
  std::map<Bytes, Bytes> held_;  // node hash -> bytes
};

}  // namespace fenndb::engine
