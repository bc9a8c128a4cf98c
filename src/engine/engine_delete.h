// delete_path: removes one stored file from the file tree.
//
//   normalise -> write lock + transaction -> the live file record (else
//   NotFound) -> automatic snapshot unless a system path -> DeletionRecord
//   entry -> the file's entry marked deleted -> the name out of its parent,
//   directories up to the head -> counters -> commit -> "entries_deleted"
//
// The log is append-only, so the deletion is itself written: a
// DeletionRecord entry (deletion_record.h) that a key-index rebuild replays.
// The file's old records and chunks stay in the log; snapshots taken before
// still reach them. Only files are deleted: directories are never removed,
// and a symlink, a directory or a path without a live file is NotFound.
//
// Thread safety: any thread; the whole deletion holds the write lock
// (re-entrant, so it may run inside the caller's own transaction).
#pragma once

#include <string_view>

#include "engine/engine_error.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// Deletes the file at `path` (any form normalize_path accepts) and sends one
// "entries_deleted" event on the context's sink once the deletion is
// committed. Outside the system paths an automatic snapshot with the reason
// "auto-pre-delete" is asked for first; its outcome never stops the
// deletion. A deletion under a system path writes its entry with flags
// kDeletionSystemPathFlags. Errors:
//   NotFound {normalised path} when no live file is there (nothing written,
//   no snapshot, no event);
//   InvalidHashAlgorithm; IoError "poisoned lock: another task failed
//   inside"; InvalidInput from encode_deletion_record;
//   the errors of the reads, the record decoder, the writes, the mark and
//   the directory climb, unchanged (steps done before stay done);
//   the commit's error (DurabilityFailure) for a deletion it could not make
//   durable.
EngineResult<void> delete_path(StorageEngine& engine, const RequestContext& context,
                               std::string_view path);

}  // namespace fenndb::engine
