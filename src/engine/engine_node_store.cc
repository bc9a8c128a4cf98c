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

}  // namespace fenndb::engine
