// EngineNodeStore: the directory B-tree's node store over a StorageEngine.
// Nodes are DirectoryIndex entries keyed by their hash, written with flags,
// compression and entry version 0.
//
// Thread safety: as the engine's entry operations; the adapter holds only
// the engine reference, which must outlive it.
#pragma once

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

 private:
  StorageEngine& engine_;
};

}  // namespace fenndb::engine
