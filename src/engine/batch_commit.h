// batch_commit: stores many whole files in one transaction with one new
// head; the client's state database writes its documents this way.
//
//   validate (no lock) -> write lock + transaction -> refuse paths that
//   would hide stored data -> per file: chunks, record (input order)
//   -> directories, each touched one rewritten once, deepest first, each
//   handing its new entry to its parent -> pending directory entries and
//   the new head in one final batch -> commit -> one "entries_created"
//   event -> field indexing of the files outside the system paths
//
// A directory new to the tree is written flat whatever its number of
// children; an existing flat one that the batch takes past 255 children
// becomes a B-tree; a B-tree one takes the new entries one put at a time.
// A batch that touches only system paths leaves the head alone.
//
// Thread safety: any thread; the whole commit holds the write lock, so it
// never interleaves with another commit, store or delete. Readers go on
// reading the tree of the old head until the new one is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_record.h"
#include "engine/field_indexing.h"
#include "engine/index_buffer.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "platform/blake3.h"

namespace fenndb::engine {

struct BatchFile {
  std::string path;  // normalised before use
  Bytes data;
  std::optional<std::string> content_type;  // the caller's, for detect_content_type
  // Set only by a caller that read the file_key entry of `path` under the
  // write lock it still holds, or knows it unread (none inside: no record
  // there), so that the commit does not read it again.
  std::optional<std::optional<StoredEntry>> current = std::nullopt;
  // The record in `current`, when that caller has decoded it already.
  std::optional<FileRecord> current_record = std::nullopt;
  // Stored in place of `data` when set: bytes the caller keeps, unchanged,
  // until the commit returns.
  std::optional<ByteView> borrowed = std::nullopt;

  ByteView bytes() const { return borrowed ? *borrowed : ByteView(data); }
};

// A file record as batch_commit stored it: its entry value and version.
struct BatchStoredRecord {
  Bytes encoded;
  uint8_t entry_version = 0;
  FileRecord record;  // the record `encoded` stands for
  Hash32 key{};       // the file_key it is stored under
  bool is_system = false;  // under a system path: not indexed
  // Where the record under `key` lay once written, when the log did not
  // move while the batch's entries went down (see StorageEngine::log_start).
  std::optional<StorageEngine::EntryPlace> place = std::nullopt;
};

struct BatchCommitResult {
  std::vector<std::pair<std::string, uint64_t>> files;  // normalised path and size, input order
  uint64_t count = 0;
  std::vector<BatchStoredRecord> records;  // input order
  IndexBufferStats index_buffer_stats;      // after the batch's indexing
};

// Errors, before anything is locked or written (InvalidInput):
//   "No files provided for buffered batch commit"; "Cannot store at root
//   path"; "Duplicate batch path: {}" (paths equal once normalised);
//   "Batch path {} lies under batch file {}"; "Path is not valid UTF-8";
//   "Content type is not valid UTF-8"; "Directory depth exceeds maximum of
//   1000 levels".
// Under the lock, before anything is written: AlreadyExists from
// check_file_target for a path that holds a directory or symlink or lies
// under a file or symlink. Then the errors of the writes: a failure while
// storing chunks and records leaves those stored so far, unlisted; one while
// updating directories leaves the directories written so far unreferenced
// by the head; the head stays the old one and no event is sent. A commit
// that cannot be made durable returns its error (DurabilityFailure).
// Indexing failures are logged ("Metadata indexing failed for '{}': {}",
// "Metadata index flush failed during batch commit for '{}': {}", target
// "fenndb::engine::batch_commit") and do not fail the commit.
EngineResult<BatchCommitResult> batch_commit(StorageEngine& engine, const RequestContext& context,
                                             std::vector<BatchFile> files);

// batch_commit inside the caller's open transaction `open` (this thread's):
// no transaction of its own, so the caller's commit makes the batch
// durable and its abandon undoes it. Same errors; the event and the indexing
// happen before the caller commits.
EngineResult<BatchCommitResult> batch_commit_in_transaction(StorageEngine& engine,
                                                            const RequestContext& context,
                                                            std::vector<BatchFile> files,
                                                            const TransactionGuard& open);

// The file tree's batch store: batch_commit unchanged.
inline EngineResult<BatchCommitResult> store_files_batch(StorageEngine& engine,
                                                         const RequestContext& context,
                                                         std::vector<BatchFile> files) {
  return batch_commit(engine, context, std::move(files));
}

// Whether the batch commit flushes the index buffer after a file: pending
// updates, and either the policy's count reached or its time since the last
// flush passed.
bool index_flush_due(const BatchIndexContext& context, std::chrono::steady_clock::time_point now);

}  // namespace fenndb::engine
