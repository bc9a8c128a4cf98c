// measure_live_tree: the walk of the whole tree the head reaches that gives
// the engine's live file, live directory and logical byte counters their
// starting values at open and at creation. Writers keep them current from
// there.
//
// Counted from child entries alone (no record or chunk is read): files
// (type 2), their sizes (saturating at 2^64 - 1) and directories (type 3,
// also those whose content is missing; the root is not counted). Symlinks
// and other kinds are neither counted nor followed. Contents are read by
// content key, never through path keys or the content cache, so the walk
// measures exactly the tree the head fixes; files under the system
// directories, which the root does not link, are not counted.
//
// Log lines, target "fenndb::engine::directory_listing":
//   warn "Live tree counter walk skipped damaged B-tree branch"
//        node_hash ("inline-root" for a root that does not decode), reason
//   warn "Live tree counter walk skipped missing directory child"
//        child, child_hash
//
// Thread safety: the engine's reads only; runs before the engine is open.
#pragma once

#include <atomic>

#include "engine/engine_counters.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// The counts of the tree the head reaches; with no tree linked to the head,
// of the root read through its path key (all 0 without one). NotFound "HEAD
// root directory not found: {hex}" when the head names no entry;
// InvalidEntryType for a child of an invalid type anywhere; errors of the
// reads, of flat decoding and of a B-tree walk as a whole. Damaged B-tree
// branches and missing subdirectory contents are skipped with a warning.
// With `stop`, the walk ends early (ShuttingDown) once it is set.
EngineResult<LiveTreeCounts> measure_live_tree(StorageEngine& engine,
                                               const std::atomic<bool>* stop = nullptr);

// Adds the children of one directory content, and everything below them,
// to `counts` (depth first; the depth is bounded by the directory climb's
// limit).
EngineResult<void> count_live_subtree(StorageEngine& engine, ByteView content, uint8_t version,
                                      LiveTreeCounts& counts,
                                      const std::atomic<bool>* stop = nullptr);

}  // namespace fenndb::engine
