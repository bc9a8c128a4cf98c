#include "engine/engine_delete.h"

#include <span>
#include <string>
#include <utility>

#include "engine/deletion_record.h"
#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/file_record.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"
#include "engine/snapshot_ops.h"

namespace fenndb::engine {
namespace {

// The locked part of delete_path; returns the event's entry.
EngineResult<EntryEventRecord> delete_locked(StorageEngine& engine, const std::string& path) {
  const bool is_system = is_system_path(path);
  const Hash32 key = FENNDB_TRY(file_key(path, engine.hash_algorithm()));
  std::optional<StoredEntry> entry = FENNDB_TRY(engine.get_entry(key));
  if (!entry) return EngineError::not_found(path);
  FileRecord record =
      FENNDB_TRY(decode_file_record(entry->value, engine.hash_len(), entry->header.entry_version));
  // Before anything changes, so that the snapshot still holds the file.
  if (!is_system) auto_snapshot(engine, kAutoPreDeleteReason);

  const DeletionRecord deletion{path, engine.now_ms(), std::nullopt};
  const Hash32 deletion_at =
      FENNDB_TRY(deletion_key(path, deletion.deleted_at, engine.hash_algorithm()));
  const Bytes encoded = FENNDB_TRY(encode_deletion_record(deletion));
  FENNDB_TRY(engine.store_entry(
      EntryType::DeletionRecord, deletion_at, encoded,
      EntryOptions{.flags = deletion_entry_flags(path), .entry_version = kDeletionRecordVersion}));
  FENNDB_TRY(engine.mark_entry_deleted(key));
  FENNDB_TRY(remove_from_parent_directory(engine, path));

  auto counters = engine.counters();
  counters->sub_saturating(Counter::kLiveFiles, 1);
  counters->sub_saturating(Counter::kLogicalBytes, record.size);
  counters->add(Counter::kWrites, 1);
  // The event names the path as deleted, whatever path the record carries.
  record.path = path;
  return file_event_record(record);
}

}  // namespace

EngineResult<void> delete_path(StorageEngine& engine, const RequestContext& context,
                               std::string_view path) {
  const std::string normal = normalize_path(path);
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  EntryEventRecord deleted = FENNDB_TRY(end_tree_write(tx, delete_locked(engine, normal)));
  // Still under the write lock, after the commit made the deletion durable.
  emit_event(context, kEntriesDeleted, entries_payload(std::span(&deleted, 1)));
  return {};
}

}  // namespace fenndb::engine
