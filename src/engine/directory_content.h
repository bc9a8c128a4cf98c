// Directory contents and the path keys that lead to them.
//
// A directory's path key (dir_key of its path) holds either its content
// itself or a hard link: a value exactly H bytes long, the content key of
// the entry that holds the content. Contents never change under their
// content keys; links move when a directory changes.
//
// A content has one of three forms, told apart by its first byte:
//   empty           no children
//   0 or 1          the root node of a directory B-tree (btree_node.h)
//   2 and above     a flat child-entry list (child_entry.h); the byte is the
//                   first child's entry type
//
// Thread safety: free functions over the engine's own thread-safe reads.
#pragma once

#include <optional>

#include "engine/btree.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

enum class DirContentForm : uint8_t { kEmpty, kBTree, kFlat };

inline DirContentForm dir_content_form(ByteView content) {
  if (content.empty()) return DirContentForm::kEmpty;
  return content[0] < 2 ? DirContentForm::kBTree : DirContentForm::kFlat;
}

// Whether `value`, the value of a directory path-key entry, is a hard link.
inline bool is_dir_link(ByteView value, size_t hash_len) { return value.size() == hash_len; }

// load_dir_content: the live entry under `key` (a path key or a content key)
// with its value resolved to the directory's content: a hard link is
// followed, through the engine's content cache, and the entry keeps its own
// header and key. None when there is no live entry, or when a link's target
// is missing (warned: "Hard link target not found for directory entry").
// Errors of the reads are returned.
EngineResult<std::optional<StoredEntry>> load_dir_content(StorageEngine& engine, ByteView key);

// The children of `content`, a directory content stored under `version`:
// a flat list in stored order, a B-tree in name order (its root given
// without a hash, so a root that does not decode is damage without a node
// hash). `tolerant` as for btree_collect_entries; damage is always empty for
// the other forms. Errors of decode_dir_entries and of a strict walk are
// returned.
EngineResult<BTreeListing> read_dir_children(StorageEngine& engine, ByteView content,
                                             uint8_t version, bool tolerant);

// True when the head names no tree yet (empty or all zero).
bool head_is_empty(ByteView head);

}  // namespace fenndb::engine
