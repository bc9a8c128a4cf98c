// The state documents' readers and writers. The grammar of a document:
//
//   document := ws record ws
//   record   := object (each key once, unknown keys skipped) | array of the
//               fields in declaration order
//   bucket   := {"$v": 0..255, "items"?: {key: FileSyncMeta, ...}}
//               | [$v] | [$v, items]    (a key given twice in items: the later)
//
// Written: pretty text with keys in declaration order, or a JSON value whose
// objects keep their keys in ascending byte order.
#include "records/state_records.h"

#include "records/json_form.h"

namespace fenndb::records {

Result<FileSyncMeta, ReadError> file_sync_meta_from_json(std::string_view text) {
  return from_json<FileSyncMeta>(text);
}

Result<FileMetaBucket, ReadError> file_meta_bucket_from_json(std::string_view text) {
  return from_json<FileMetaBucket>(text);
}

Result<FileMetaMap, ReadError> files_index_from_json(std::string_view text) {
  return from_json<FileMetaMap>(text);
}

Result<SyncCheckpoint, ReadError> sync_checkpoint_from_json(std::string_view text) {
  return from_json<SyncCheckpoint>(text);
}

Result<SyncPathMigration, ReadError> sync_path_migration_from_json(std::string_view text) {
  return from_json<SyncPathMigration>(text);
}

Result<ClientIdentity, ReadError> client_identity_from_json(std::string_view text) {
  return from_json<ClientIdentity>(text);
}

JsonValue file_sync_meta_to_value(const FileSyncMeta& meta) { return to_json_value(meta); }

JsonValue file_meta_bucket_to_value(const FileMetaBucket& bucket) { return to_json_value(bucket); }

JsonValue file_meta_manifest_to_value(const FileMetaManifest& manifest) {
  return to_json_value(manifest);
}

std::string files_index_to_json(const FileMetaMap& index) {
  return to_json(index, JsonStyle::kPretty);
}

std::string sync_checkpoint_to_json(const SyncCheckpoint& checkpoint) {
  return to_json(checkpoint, JsonStyle::kPretty);
}

std::string sync_path_migration_to_json(const SyncPathMigration& migration) {
  return to_json(migration, JsonStyle::kPretty);
}

std::string client_identity_to_json(const ClientIdentity& identity) {
  return to_json(identity, JsonStyle::kPretty);
}

}  // namespace fenndb::records
