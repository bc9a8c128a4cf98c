// Directory updates up to the head, the root directory, and the checks a
// file store makes on its path first.
//
// A change to a directory gives it a new content and so a new content key,
// which changes its child entry in its parent, and so on up to the root,
// whose new content key becomes the head. For each directory it changes, a
// climb writes (in one pending batch, written at the end together with the
// new head):
//   1. a flat content under its content key (B-tree nodes are written by the
//      tree operations as the climb meets them, before the batch);
//   2. the directory's path key, a hard link to that content key.
// A flat directory holds at most 255 children; an insert that takes it past
// that converts it to a B-tree once, and it stays one until its last child
// is removed. The system directories (/.fenndb-system, /.fenndb-config) are
// never entered in the root: they are reached through their path keys only
// and never move the head.
//
// Thread safety: update_parent_directories and remove_from_parent_directory
// REQUIRE the caller to hold the engine's write lock (begin_transaction):
// two climbs must never interleave. Readers may run at the same time; they
// see a directory before or after its key moved, never a mixture.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child_entry.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// Frozen: what stored trees rely on.
constexpr size_t kFlatDirectoryMaxChildren = 255;
constexpr size_t kMaxDirectoryDepth = 1000;

// Puts `child` into the parent of `child_path` (normalised), replacing the
// child of the same name in its place or appending it, and stores every
// changed directory up to the root and the new head. A missing parent is
// created (flat, one child) and raises the live directory count. Errors:
// InvalidInput "Directory depth exceeds maximum of 1000 levels" (nothing of
// the batch written); NotFound "B-tree root not found after conversion";
// the errors of the divergence check, the reads, the codecs, the tree
// operations and the writes. On failure the pending batch is dropped; tree
// nodes already written stay, unreferenced.
EngineResult<void> update_parent_directories(StorageEngine& engine, std::string_view child_path,
                                             ChildEntry child);

// Removes every child named as the last segment of `child_path` from its
// parent, writes the parent (content and path key) in one batch, then climbs
// with update_parent_directories. A parent the head and its path key do not
// give becomes the empty flat content. NotFound "B-tree root not found after
// delete"; other errors as above. The parent level stays written when the
// climb fails.
EngineResult<void> remove_from_parent_directory(StorageEngine& engine, std::string_view child_path);

// The new content of a directory and its content key.
struct DirectoryUpdate {
  Bytes content_key;
  Bytes content;
};

// One directory's step of a climb: finds the content of the directory
// `path` (the canonical one when its path key went stale, else through the
// path key; a directory neither gives is new and raises the live directory
// count), puts `children` in by name in their order (a same name replaced
// in place, others appended), and queues in `batch` the new flat content
// and the path key's link to it; a B-tree's nodes are written at once. A
// new directory is flat whatever its number of children; an existing flat
// one past 255 children becomes a B-tree. The new content goes into the
// content cache. REQUIRES: the write lock held.
EngineResult<DirectoryUpdate> put_children(StorageEngine& engine, std::string_view path,
                                           std::vector<ChildEntry> children,
                                           std::vector<BatchEntry>& batch);

// Whether the directory `path` has an entry in its parent: not the root,
// nor a system directory directly under it.
bool linked_in_parent(std::string_view path);

// The child entry of a directory in its parent after a change: type 3, the
// new content key and content length, all three times = now_ms.
ChildEntry directory_child_entry(std::string name, Bytes content_key, uint64_t content_size,
                                 int64_t now_ms);

// InvalidInput "Directory depth exceeds maximum of 1000 levels" when the
// normalised `path` has more segments than the climb may take.
EngineResult<void> check_directory_depth(std::string_view path);

// Refuses to store a file at the normalised `path` when the store would
// hide existing data: AlreadyExists "A directory exists at path: {}" or "A
// symlink exists at path: {}"; AlreadyExists "Parent path is a file: {}" or
// "Parent path is a symlink: {}" for an ancestor. Only live path keys
// count. Errors of the key derivations and lookups are returned.
// `cleared`, when given, holds ancestors an earlier check of the same batch
// already passed (with all of theirs): the walk up stops at the first one,
// and a passing check adds its own ancestors.
EngineResult<void> check_file_target(StorageEngine& engine, std::string_view path,
                                     std::set<std::string, std::less<>>* cleared = nullptr);

// ensure_root_directory: run once after each opening, before other writers
// start. A database without a live root path key gets one: a hard link to
// the head when the head names a stored directory content (warned), else an
// empty root content, with the head set to the empty content's key when no
// tree was linked yet (a head that names nothing readable is kept, warned).
// An existing root that cannot be listed or is empty is only warned about.
// Errors of the key derivation, the lookups and the writes are returned.
// `context` is not read; no event is emitted.
EngineResult<void> ensure_root_directory(StorageEngine& engine, const RequestContext& context);

}  // namespace fenndb::engine

namespace fenndb::engine {

// Logs the failed end of a write transaction whose work had failed anyway:
// error "Transaction guard failed to complete cleanly: {}" on
// "fenndb::engine::storage_engine".
void log_unclean_transaction_end(const EngineError& error);

// Ends the write transaction of a file-tree write whose work came out as
// `work`. Work that succeeded is committed, and returns the commit's error
// when the commit failed, so that a caller never sees success for work the
// engine could not make durable. Failed work is not committed: the guard is
// left to be released, which abandons the transaction, so nothing of it
// stays.
template <class T>
EngineResult<T> end_tree_write(TransactionGuard& tx, EngineResult<T> work) {
  if (!work.ok()) return work;
  EngineResult<void> committed = tx.commit();
  if (!committed.ok()) return std::move(committed).error();
  return work;
}

}  // namespace fenndb::engine
