/*
 * Turns a directory key into content bytes, and content bytes into child entries. load_dir_content
 * follows at most one link, trying the engine's content cache before the store, and
 * read_dir_children then picks the decoder by the form of the bytes.
 */
#include "engine/directory_content.h"

#include <algorithm>

#include "engine/engine_node_store.h"
#include "platform/log.h"

namespace fenndb::engine {

bool head_is_empty(ByteView head) {
  // all_of holds for a range without elements, so an empty head passes too.
  return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
}

EngineResult<BTreeListing> read_dir_children(StorageEngine& engine, ByteView content,
                                             uint8_t version, bool tolerant) {
  switch (dir_content_form(content)) {
    case DirContentForm::kEmpty:
      return BTreeListing{};
    case DirContentForm::kBTree: {
      EngineNodeStore store(engine);
      return btree_collect_entries(store, std::nullopt, content, version, engine.hash_len(),
                                   /*include_deleted=*/false, tolerant);
    }
    case DirContentForm::kFlat:
      break;
  }
  // The second member, the damage list, stays empty because a flat list either decodes whole or
  // gives an error.
  return BTreeListing{FENNDB_TRY(decode_dir_entries(content, engine.hash_len(), version)), {}};
}

EngineResult<std::optional<StoredEntry>> load_dir_content(StorageEngine& engine, ByteView key) {
  std::optional<StoredEntry> entry = FENNDB_TRY(engine.get_entry(key));
  if (!entry || !is_dir_link(entry->value, engine.hash_len())) return entry;
  const Bytes content_key = entry->value;
  if (std::optional<Bytes> cached = engine.dir_content_cache().get(content_key)) {
    entry->value = std::move(*cached);
    return entry;
  }
  std::optional<StoredEntry> target = FENNDB_TRY(engine.get_entry(content_key));
  if (!target) {
    log::get("fenndb::engine::directory_ops")
        ->warn("Hard link target not found for directory entry");
    return std::nullopt;
  }
  // Reached only for a target that exists, so a missing one is looked up again on the next call.
  engine.dir_content_cache().put(content_key, target->value);
  entry->value = std::move(target->value);
  return entry;
}

}  // namespace fenndb::engine
