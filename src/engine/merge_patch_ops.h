// JSON documents of the file tree changed in place by merge patches
// (json_merge_patch.h): the stored document is read, merged and stored again
// as compact, byte-sorted JSON with the content type "application/json".
//
//   write lock + transaction -> read the current document (absent only when
//   no file record is at the path) -> merge -> store_file / batch_commit
//   -> commit
//
// The write lock is held from the read to the store, so concurrent patches
// of one document never lose each other's changes. A document whose record
// exists but whose content cannot be read (a missing chunk, a damaged
// record) is an error: it is never treated as absent and overwritten.
//
// A caller that patches the same documents again and again (the client's
// state buckets) passes a JsonDocumentCache: a document whose stored record
// is still the one the cache saw is merged from its kept parts instead of
// being read and parsed, and only the members a patch names are written out
// anew. The stored bytes are the same either way.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/batch_commit.h"
#include "engine/engine_error.h"
#include "engine/file_record.h"
#include "engine/json_document_cache.h"
#include "engine/json_merge_patch.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// What prepare_json_merge gives: the document to store and whether a file
// was there before.
struct PreparedMerge {
  Bytes document;
  bool existed = false;
};

// The merged document of the file at `path` (normalised first). A path with
// no file record starts from {}; zero stored bytes count as {}. Errors:
// InvalidInput "Cannot store at root path"; InvalidInput "stored file at {}
// is not valid JSON: {}"; InvalidInput "merged document failed to serialize:
// {}"; every error of the record lookup and the content read (among them
// NotFound "Chunk not found: {}"), unchanged. Writes nothing. Callers that
// store the result hold the write lock across this call and the store.
EngineResult<PreparedMerge> prepare_json_merge(StorageEngine& engine, std::string_view path,
                                               DocumentJson patch, MergePatchMode mode,
                                               uint32_t depth);

struct MergePatchFileResult {
  FileRecord record;  // as store_file stored it
  bool created = false;
};

// Patches one document and stores it with store_file (the event goes to the
// context's sink). Errors of prepare_json_merge and store_file are returned;
// on any error the file is left as it was. With a `cache`, a document kept
// there for the record now stored at the path is merged without being read
// again, and the merged one is kept once committed (json_document_cache.h);
// what is stored and returned is the same as without it.
EngineResult<MergePatchFileResult> merge_patch_file(StorageEngine& engine,
                                                    const RequestContext& context,
                                                    std::string_view path, DocumentJson patch,
                                                    MergePatchMode mode, uint32_t depth,
                                                    JsonDocumentCache* cache = nullptr);

struct MergePatchBatchResult {
  std::vector<MergePatchResult> results;  // in input order
  BatchCommitResult commit;
};

// Patches many documents and stores all of them in one batch commit.
// Errors, before anything is read: InvalidInput "No JSON merge patches
// provided"; "Cannot store at root path"; "Duplicate batch path: {}" (equal
// once normalised). Then the first error of a merge, or the batch commit's
// error; on any error nothing is stored. `cache` as for merge_patch_file.
EngineResult<MergePatchBatchResult> merge_patch_files(StorageEngine& engine,
                                                      const RequestContext& context,
                                                      std::vector<JsonMergePatch> patches,
                                                      JsonDocumentCache* cache = nullptr);

}  // namespace fenndb::engine
