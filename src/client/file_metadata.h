// Per-file sync metadata: for each relationship, what was last synced for
// every file (FileSyncMeta), kept in the state database.
//
// Three layouts exist; the manifest switches between them:
//   bucketed (current)  /sync/files-v2/{id}/manifest.json marks it; records
//                       spread over up to 4096 buckets {000..fff}.json by
//                       the first three hex digits of the path hash, each
//                       {"$v":1,"items":{path hash: record}}
//   index (older)       /sync/files-index/{id}.json: {path: record}
//   per-file (oldest)   /sync/files/{id}/{path hash}.json: one record
// Without a manifest the older layouts are read (index first, else the
// per-file documents); the first non-empty save copies their records into
// buckets in one batch, writes the manifest once that batch is durable (a
// crash in between leaves the older layouts in charge), then merges its own
// records.
// From then on only the buckets are read and written; the older documents
// stay until clear_relationship_state.
//
// A save touches only the buckets of its records and merges them all in one
// engine batch (the client never reads a bucket to write it); a lookup reads
// one bucket. A corrupt bucket hides only its own records.
//
// Errors are Server errors with the key and the engine's text:
// "failed to check existence of {} in state database: {}", "failed to store
// JSON batch in state database: {}", "failed to merge JSON batch in state
// database: {}", "failed to merge {} in state database: {}", "failed to
// store {} in state database: {}", "failed to delete {} from state
// database: {}"; an id that cannot name a key is BadRequest
// (check_relationship_id).
//
// Thread safety: any thread. Writers of one relationship (save, delete,
// clear) are serialised by the database's per-relationship lock, so two
// first saves cannot both migrate and overwrite each other's buckets.
// Reads take no lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/state_db.h"
#include "records/state_records.h"

namespace fenndb::client {

// BLAKE3 of the path's bytes as 64 lower-case hex digits.
std::string path_hash_hex(std::string_view path);
// The bucket of a path hash: its first three characters.
std::string_view bucket_of(std::string_view path_hash);

ClientResult<std::optional<records::FileSyncMeta>> get_file_meta(const StateDb& db,
                                                                 std::string_view relationship_id,
                                                                 std::string_view path);
// The records of those of `paths` that have one, each bucket read once; in
// no particular order.
ClientResult<std::vector<records::FileSyncMeta>> get_file_metas(const StateDb& db,
                                                                std::string_view relationship_id,
                                                                std::span<const std::string> paths);
// Every record, in no particular order.
ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(const StateDb& db,
                                                                 std::string_view relationship_id);
// A later record of the list replaces an earlier one of the same path. An
// empty list writes nothing (no manifest either).
ClientResult<void> save_file_metas(const StateDb& db, std::string_view relationship_id,
                                   std::span<const records::FileSyncMeta> metas);
ClientResult<void> save_file_metas_checked(const StateDb& db, std::string_view relationship_id,
                                           const records::FileSyncMeta& meta);
// Removing a path without a record is no error.
ClientResult<void> delete_file_meta(const StateDb& db, std::string_view relationship_id,
                                    std::string_view path);
// delete_file_meta for each path, all buckets merged in one engine batch
// (each bucket written once). In the older layouts: path by path. An empty
// list writes nothing.
ClientResult<void> delete_file_metas(const StateDb& db, std::string_view relationship_id,
                                     std::span<const std::string> paths);
// Removes the checkpoint, the path migration and the documents of all three
// layouts (".keep" entries stay). Stops at the first error.
ClientResult<void> clear_relationship_state(const StateDb& db, std::string_view relationship_id);

// The older layouts, as the operations above read them.
ClientResult<records::FileMetaMap> load_files_index(const StateDb& db, std::string_view relationship_id);
ClientResult<std::vector<records::FileSyncMeta>> load_per_file_metas(const StateDb& db,
                                                                     std::string_view relationship_id);

}  // namespace fenndb::client
