// The conflict store: list, dismiss and resolve the conflict records kept as
// JSON files under /.fenndb-conflicts (conflict_record.h). Nothing here
// creates records; any writer that stores a record document at
// conflict_record_path(P) creates one for the file P.
//
//   list:    recursive listing of /.fenndb-conflicts ("*.meta") -> files
//            named exactly ".meta" -> read, parse, decode (bad ones skipped)
//   dismiss: read the record (NotFound without one) -> delete its file
//   resolve: read and parse the record -> the picked version's hash -> its
//            FileRecord and chunks -> store_file at P -> delete the record
//
// Paths. The record of P is "/.fenndb-conflicts" + P + "/.meta", with P as
// given. A P containing a NUL or a "." or ".." segment could normalise to a
// record outside the conflicts folder and is refused (InvalidInput); a P
// without a leading "/" names no record in it (NotFound, nothing read).
//
// Log lines, target "fenndb::engine::sync_api":
//   warn "Skipping malformed conflict record: {}"   (the decoder's message)
//   warn "Failed to remove resolved conflict record '{}': {}"
//
// Thread safety: any thread. Each step is its own engine operation under
// the engine's locks; no lock is held across a whole dismissal or resolve.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/conflict_record.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// Frozen: where stored conflict records live, and each record file's name.
constexpr std::string_view kConflictsDir = "/.fenndb-conflicts";
constexpr std::string_view kConflictRecordName = ".meta";

// "/.fenndb-conflicts" + path + "/.meta". InvalidInput "Invalid conflict
// path: must not contain NUL" / "Invalid conflict path: must not contain '.'
// or '..' segments: {}"; InvalidInput "Path too long: {} bytes exceeds u16
// max (65535)" when the record path could not be stored; NotFound "No
// conflict found for path: {}" for a path that does not begin with "/".
EngineResult<std::string> conflict_record_path(std::string_view path);

// Every decodable record, in listing order. No /.fenndb-conflicts: empty.
// Files that cannot be read or are not JSON are passed over silently,
// documents that do not decode with a warning. Other errors of the listing
// are returned.
EngineResult<std::vector<ConflictRecord>> list_conflicts(StorageEngine& engine);

// Removes the record of `path`, keeping whatever the file holds. Errors:
// those of conflict_record_path; NotFound "No conflict found for path: {}"
// without a record; the read's other errors; the deletion's errors, except
// that a record removed meanwhile counts as dismissed.
EngineResult<void> dismiss_conflict(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path);

// Restores the version `pick` ("winner" or "loser") of the record of `path`
// to the file at `path` (its bytes and content type), then removes the
// record. Errors, the record left in place:
//   those of conflict_record_path; the read's (NotFound without a record);
//   JsonParseError with the reader's message;
//   InvalidInput "Invalid pick '{}': must be 'winner' or 'loser'";
//   InvalidInput "Invalid pick '{}': no hash found" (no picked member, or
//   its "hash" is no JSON string); InvalidInput "Invalid hash hex";
//   NotFound "Conflict version {hex} is not a file record" when the hash
//   names another kind of entry; the FileRecord decoder's errors;
//   NotFound "Chunk not found: {hex}" for a missing chunk; read errors;
//   the errors of store_file.
// A hash that names no entry at all leaves the file as it is and removes
// the record (dismissal rules). Once the file is restored, a failure to
// remove the record is only logged: the record shows in the next listing.
EngineResult<void> resolve_conflict(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path, std::string_view pick);

}  // namespace fenndb::engine
