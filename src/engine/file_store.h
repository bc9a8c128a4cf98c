// store_file: writes one file into the file tree.
//
//   normalise and check -> chunks (each stored once under the hash of its
//   bytes, before the write lock) -> write lock + transaction -> FileRecord
//   under three keys -> the file's child entry up to the root and the head
//   -> counters -> commit -> "entries_created" event
//
// A file of L bytes is cut at fixed offsets into chunks of 262,144 bytes,
// the last holding the rest; an empty file has no chunk. Its record is
// stored, with the same bytes, under
//   file_content_key  its own bytes (one key per version),
//   file_id_key       path, content type and chunk keys (what the parent's
//                     child entry names; unchanged while those are),
//   file_key          its path (the current version).
// Storing again at a path makes a new version that keeps the file's
// creation time; old records and chunks stay in the log. store_file indexes
// nothing (batch commits do).
//
// Thread safety: any thread. Chunk writes run without the write lock; the
// rest runs under it, which nests when the thread already holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child_entry.h"
#include "engine/engine_events.h"
#include "engine/file_record.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "platform/blake3.h"

namespace fenndb::engine {

// Frozen: stored files are cut at this size.
constexpr size_t kMaxChunkSize = 262144;

// The seconds one store_file took, on every outcome (no labels).
inline constexpr std::string_view kFileStoreDurationSeconds = "fenndb_file_store_duration_seconds";

// What upsert_file_record writes.
struct FileWrite {
  std::optional<int64_t> created_at;  // used unless an existing file keeps its own
  std::string path;
  std::vector<Bytes> chunk_hashes;  // in file order
  Bytes content_hash;               // empty: computed from the chunks
  std::optional<std::string> content_type;
  uint64_t size = 0;
  bool keep_created_at = false;  // an existing file keeps its created_at
  bool is_system = false;        // the flags byte of the record entries
  // The entry under the path's file_key when the caller read it under the
  // write lock it still holds (none inside: no record); unset: read here.
  std::optional<std::optional<StoredEntry>> current = std::nullopt;
  // The record in `current`, when the caller has decoded it already.
  std::optional<FileRecord> current_record = std::nullopt;
};

// What upsert_file_record did.
struct FileUpsert {
  bool existed = false;        // a live record was under the path's file_key
  uint64_t previous_size = 0;  // that record's size (when existed)
  std::string path;            // normalised
  FileRecord record;           // as stored, content hash filled in
  ChildEntry child;            // the file's entry for its parent
  // Its entry in the change event is file_event_record(record), built only
  // when there is a sink to send it to.
};

// Stores `data` at `path` and returns the stored record. Errors, nothing
// written unless said:
//   InvalidInput "Cannot store at root path"; "Path is not valid UTF-8";
//   "Content type is not valid UTF-8"; "Directory depth exceeds maximum of
//   1000 levels";
//   AlreadyExists from check_file_target (chunks already written);
//   InvalidHashAlgorithm for any algorithm but BLAKE3;
//   IoError "poisoned lock: another task failed inside";
//   the errors of the entry operations, the record codec and the directory
//   climb (its transaction is then abandoned: nothing of it stays);
//   the commit's error (DurabilityFailure) for work it could not make durable.
// The event goes to the context's sink only after the commit succeeded.
EngineResult<FileRecord> store_file(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path, ByteView data,
                                    std::optional<std::string_view> content_type);

// A file record's three entries, built but not yet written: the encoded
// record and its keys, in the order they are stored.
struct FileRecordEntries {
  Bytes encoded;
  std::array<Hash32, 3> keys;  // file_content_key, file_id_key, file_key
  EntryOptions options;
};

// What upsert_file_record does before its writes: the old record read, the
// new one built and encoded. Nothing is written.
struct PreparedUpsert {
  FileUpsert upsert;
  FileRecordEntries entries;
};
EngineResult<PreparedUpsert> prepare_file_upsert(StorageEngine& engine, FileWrite write);

// The entry writes of `entries`, in their order, pointing into it.
void add_record_writes(const FileRecordEntries& entries, std::vector<EntryWrite>& out);

// Builds and stores the record of `write` (created_at rule: an existing
// file's own when keep_created_at, else write.created_at, else now;
// updated_at now) and returns what it did. Errors of the reads, the record
// codecs and the writes are returned. REQUIRES: the write lock held inside a
// transaction; the caller updates the parent, the counters and the event.
EngineResult<FileUpsert> upsert_file_record(StorageEngine& engine, FileWrite write);

// store_file_record without the writes.
EngineResult<FileRecordEntries> file_record_entries(StorageEngine& engine, std::string_view path,
                                                    FileRecord& record, bool is_system);

// Fills an empty content hash (ensure_content_hash), encodes the record and
// stores it under file_content_key, file_id_key and file_key, in that order
// (flags = is_system, entry version 1). Returns the file_id_key. The first
// failing write ends it; earlier ones stay.
EngineResult<Bytes> store_file_record(StorageEngine& engine, std::string_view path,
                                      FileRecord& record, bool is_system);

// Leaves an H-byte content hash alone, computes an empty one from the
// chunks, and refuses any other length: InvalidInput "FileRecord content
// hash length {} does not match expected hash length {}".
EngineResult<void> ensure_content_hash(StorageEngine& engine, FileRecord& record);

// BLAKE3 of the chunks' data in order. NotFound "Chunk not found while
// computing file content hash: {hex}"; InvalidHashAlgorithm; read errors.
EngineResult<Bytes> compute_file_content_hash(StorageEngine& engine,
                                              std::span<const Bytes> chunk_hashes);

// The checks made before anything is written: InvalidInput for the root,
// for a path or given content type that is not UTF-8, and for a path deeper
// than the directory climb may go. `path` is normalised.
EngineResult<void> check_store_input(std::string_view path,
                                     std::optional<std::string_view> content_type);

// Cuts `data` into chunks and stores each one that has no live entry yet
// (flags = is_system, uncompressed, version 0), counting stored and
// deduplicated chunks. Returns the chunk keys in file order.
EngineResult<std::vector<Bytes>> store_chunks(StorageEngine& engine, ByteView data, bool is_system);

// The content hash of data held whole: BLAKE3 in one pass, or
// InvalidHashAlgorithm.
EngineResult<Bytes> data_content_hash(uint16_t hash_algorithm, ByteView data);

// The counter changes of one stored file: writes and bytes written; live
// files and logical bytes for a new file, the size difference (never below
// 0) for a replaced one.
void count_file_store(EngineCounters& counters, const FileUpsert& upsert);

// The change-event entry of a stored or deleted file.
EntryEventRecord file_event_record(const FileRecord& record);

// {"entries": [payload, ...]}; a record whose payload cannot be built is
// left out.
EventJson entries_payload(std::span<const EntryEventRecord> records);

}  // namespace fenndb::engine
