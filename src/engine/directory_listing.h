// list_directory: the children of one directory of the file tree.
//
//   normalise -> resolve against the head (stale path key: serve the
//   canonical content and heal the keys) or read through the path key
//   -> decode (flat list, or B-tree read tolerantly) -> drop children whose
//   own path key is not live -> warn about unreadable B-tree parts
//
// It returns as much as it can: an unreadable B-tree branch is skipped and
// logged, a flat list that does not decode lists as empty with a warning.
// A flat directory lists its children in stored order (new names are
// appended, replaced ones keep their place); a B-tree directory in
// ascending byte order of the names. The listing never sorts.
//
// Log lines, target "fenndb::engine::directory_ops":
//   debug "list_directory: root entry"  value_len, is_btree, first_bytes
//   warn  "Error reading directory '{}': {}"
//   warn  "Corrupt directory index at '{}': {}. Returning empty listing."
//   warn  "B-tree directory index partially unreadable; returning partial
//         listing"  path, node_hash, reason
//   warn  "Skipping stale directory child whose path key is not live"
//         parent, child_path, entry_type
//   warn  "Skipping directory child with invalid entry type"
//         parent, child, entry_type, error
//
// Thread safety: reads through the engine's read operations and takes no
// lock, except the self-repair, which takes the write lock while it
// rewrites path keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/child_entry.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// The child entries of the directory `path` (any form normalize_path
// accepts), exactly as stored. NotFound with the normalised path when no
// directory is there (a file path is no directory). Errors of the key
// derivation, of the divergence check, of the read (after a warning), of a
// B-tree walk as a whole and of the liveness tests are returned.
EngineResult<std::vector<ChildEntry>> list_directory(StorageEngine& engine, std::string_view path);

// The children whose own path key (file_key, dir_key or symlink_key of the
// child path, by entry type) is live, in input order; children of types 1
// and 4 to 7 stay untested, children of an invalid type are dropped. Each
// dropped child is warned about. `parent` is normalised.
EngineResult<std::vector<ChildEntry>> filter_live_children(StorageEngine& engine,
                                                           std::string_view parent,
                                                           std::vector<ChildEntry> children);

// "/" + name under the root, else parent + "/" + name; names as stored.
std::string child_path(std::string_view parent, std::string_view name);

}  // namespace fenndb::engine
