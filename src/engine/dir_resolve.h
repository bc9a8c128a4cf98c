// Directory content resolution against the head, and the self-repair of
// stale path keys.
//
// The tree is hash-linked: a directory's content lives under its content
// key, its child entry in its parent carries that key, and the root's
// content key is the head, so the head fixes the whole tree. Beside it each
// directory's path key points straight at its current content key. Writers
// change both, in separate steps; a crash or a failed write in between
// leaves a path key naming older content. The head is canonical: readers and
// writers check a path key against it and use the content the head reaches.
//
// Log lines, target "fenndb::engine::directory_ops":
//   warn "Directory path-key diverged from HEAD; serving canonical content. ..."
//        path, stale_target, canonical_target
//   info "Auto-repaired stale dir_key during list_directory"
//        path, stale_target, canonical_target
//   warn "Ancestor dir_key heal failed; continuing with served canonical content"
//        path, error
//
// Thread safety: resolve_dir_content looks first without a lock; a
// divergence it sees is checked again under the head lock (a store holds it
// for its whole run), so one that a store in progress causes is not
// reported. heal_ancestor_dir_keys takes the engine's write lock
// (re-entrant on one thread) and reads the head again under it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage_engine.h"

namespace fenndb::engine {

// One resolved prefix of a path: "/" with the head first, then one step per
// component the walk from the head resolved.
struct CanonicalStep {
  std::string path;
  Bytes content_key;
};

struct CanonicalChain {
  std::vector<CanonicalStep> steps;
  // Every component resolved: steps.back() is the path's canonical key.
  bool complete = false;
};

// The canonical walk from `head` down `path` (normalised). A component ends
// the walk, incomplete, when the current content has no entry or is empty,
// holds no child of that name, or its first child of that name is not a
// directory. Errors of a read or of decoding a content (B-trees read
// strictly) are returned.
EngineResult<CanonicalChain> canonical_chain(StorageEngine& engine, ByteView head,
                                             std::string_view path);

// The canonical content entry of the directory `path` when its path key
// `path_key` is a hard link that names another content than the head
// reaches (and that content exists), with the divergence warning; none when
// no divergence is known (no path-key entry, a path key holding content
// itself, an empty head, a path the head does not reach, an equal key, or a
// canonical content missing from the store). Errors of the reads and of the
// walk are returned.
EngineResult<std::optional<StoredEntry>> resolve_dir_content(StorageEngine& engine,
                                                             std::string_view path,
                                                             ByteView path_key);

// Rewrites every stale path key on the way from the root to `path` (root
// first) to the canonical key, logging each repair. A missing path key is
// never created; path keys holding content itself are left alone. Runs
// under the write lock and releases it without a commit: the repaired keys
// reach the disk with the engine's next sync. Never fails: a failure ends
// the heal with one warning, and keys already rewritten stay.
void heal_ancestor_dir_keys(StorageEngine& engine, std::string_view path);

}  // namespace fenndb::engine
