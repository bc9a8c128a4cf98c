/*
 * Writes a change to a directory and carries it up to the root. Each level reads the parent's
 * current content, builds a new one with the child put in or taken out, and queues the path key
 * that links to it. The new content key then goes into the entry that the next level up puts in.
 * At the root the batch is flushed together with the new head; at a path that its parent does not
 * list, the batch is flushed alone. Depth and conflict checks for paths and the creation of the
 * root directory are here too.
 */
#include "engine/directory_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "engine/btree.h"
#include "engine/btree_node.h"
#include "engine/dir_resolve.h"
#include "engine/directory_content.h"
#include "engine/directory_listing.h"
#include "engine/engine_logs.h"
#include "engine/engine_node_store.h"
#include "engine/entry_keys.h"
#include "engine/file_header.h"
#include "engine/path_utils.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

Bytes bytes_of(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// A directory's content as a writer finds it; none for a directory that
// does not exist yet.
struct CurrentContent {
  Bytes content;
  // The entry_version handed to the decoders along with the bytes.
  uint8_t version = 0;
};

// The new content of a directory and the key it is stored under.
struct NewContent {
  Bytes key;
  Bytes content;
};

// The parent's content: canonical when its path key went stale, else
// through the path key.
EngineResult<std::optional<CurrentContent>> current_content(StorageEngine& engine,
                                                            std::string_view path, ByteView key) {
  // Building on the content of a stale link would lose children that the head still reaches, so
  // the canonical content is asked for first.
  std::optional<StoredEntry> e = FENNDB_TRY(resolve_dir_content(engine, path, key));
  if (!e) e = FENNDB_TRY(load_dir_content(engine, key));
  if (!e) return std::nullopt;
  return CurrentContent{std::move(e->value), e->header.entry_version};
}

// A flat content stored under its own key: the content entry joins `batch`.
EngineResult<NewContent> flat_content(StorageEngine& engine,
                                      const std::vector<ChildEntry>& children,
                                      std::vector<BatchEntry>& batch) {
  Bytes content = FENNDB_TRY(encode_dir_entries(children, engine.hash_len()));
  // The key is derived from the encoded bytes: a changed list gets a new key, and the earlier
  // content stays stored under its own.
  Bytes key = bytes_of(FENNDB_TRY(dir_content_hash(content, engine.hash_algorithm())));
  batch.push_back(BatchEntry::of(EntryType::DirectoryIndex, key, content));
  return NewContent{std::move(key), std::move(content)};
}

// The node bytes stored under a tree root the operations just returned.
EngineResult<NewContent> stored_root(StorageEngine& engine, Bytes root, const char* missing) {
  std::optional<StoredEntry> e = FENNDB_TRY(engine.get_entry(root));
  // Failing here stops the update before a path key is queued for a root that cannot be read.
  if (!e) return EngineError::not_found(missing);
  return NewContent{std::move(root), std::move(e->value)};
}

// Puts each of `added` in turn: it replaces the first child of its name in
// place, or is appended. Names are found through one index, so a batch into
// a large listing costs one pass, not one scan per child.
void put_children_in(std::vector<ChildEntry>& children, std::vector<ChildEntry> added) {
  // A single child, as update_parent_directories passes at each level, needs only one scan and no
  // index.
  if (added.size() == 1) {
    auto it = std::ranges::find_if(children,
                                   [&](const ChildEntry& c) { return c.name == added[0].name; });
    if (it != children.end()) {
      *it = std::move(added[0]);
    } else {
      children.push_back(std::move(added[0]));
    }
    return;
  }
  std::unordered_map<std::string, size_t> at;
  at.reserve(children.size() + added.size());
  // emplace keeps the first index seen for a name, so among children of equal name the first is
  // the one replaced, as in the single case above.
  for (size_t i = 0; i < children.size(); ++i) at.emplace(children[i].name, i);
  for (ChildEntry& child : added) {
    // The size is the slot that push_back fills next. With two children and new names x, y, x
    // added, the slots are 2 and 3, and the second x finds slot 2 and replaces the first x.
    auto [it, fresh] = at.emplace(child.name, children.size());
    if (fresh) {
      children.push_back(std::move(child));
    } else {
      children[it->second] = std::move(child);
    }
  }
}

// The directory's content with `added` put in.
EngineResult<NewContent> content_with(StorageEngine& engine, std::string_view path, ByteView key,
                                      std::vector<ChildEntry> added,
                                      std::vector<BatchEntry>& batch) {
  std::optional<CurrentContent> current = FENNDB_TRY(current_content(engine, path, key));
  if (!current) {
    NewContent created = FENNDB_TRY(flat_content(engine, added, batch));
    engine.counters()->add(Counter::kLiveDirectories, 1);
    return created;
  }
  if (dir_content_form(current->content) == DirContentForm::kBTree) {
    // All the puts in one pass: each changed node of the final tree is
    // written once.
    EngineNodeStore store(engine);
    BTreeRoot root = FENNDB_TRY(btree_upsert_many(store, current->content, added, engine.hash_len(),
                                                  engine.hash_algorithm()));
    // The upsert returns the bytes of the root with its hash, so no read back is needed, unlike
    // after the conversion below.
    return NewContent{std::move(root.hash), std::move(root.bytes)};
  }
  std::vector<ChildEntry> children =
      FENNDB_TRY(decode_dir_entries(current->content, engine.hash_len(), current->version));
  put_children_in(children, std::move(added));
  // The limit is tested on the merged list: replacing a child in a full list keeps it flat, while
  // one new name beyond the limit turns it into a B-tree.
  if (children.size() <= kFlatDirectoryMaxChildren) return flat_content(engine, children, batch);
  EngineNodeStore store(engine);
  Bytes root = FENNDB_TRY(
      btree_insert_many(store, std::move(children), engine.hash_len(), engine.hash_algorithm()));
  return stored_root(engine, std::move(root), "B-tree root not found after conversion");
}

// The parent's content without any child named `name`.
EngineResult<NewContent> content_without(StorageEngine& engine, std::string_view path, ByteView key,
                                         std::string_view name, std::vector<BatchEntry>& batch) {
  std::optional<CurrentContent> current = FENNDB_TRY(current_content(engine, path, key));
  if (!current) return flat_content(engine, {}, batch);
  if (dir_content_form(current->content) == DirContentForm::kBTree) {
    (void)FENNDB_TRY(decode_btree_node(current->content, engine.hash_len(), current->version));
    // btree_delete starts from a hash, so the root's is computed from its bytes. The decode above
    // has already returned an error for a root that does not parse.
    const Hash32 root =
        FENNDB_TRY(btree_node_hash_of_bytes(current->content, engine.hash_algorithm()));
    EngineNodeStore store(engine);
    std::optional<Bytes> left =
        FENNDB_TRY(btree_delete(store, root, name, engine.hash_len(), engine.hash_algorithm()));
    // When nothing is left of the tree, the directory becomes an empty flat list; until then it
    // stays a B-tree however few children remain.
    if (!left) return flat_content(engine, {}, batch);
    return stored_root(engine, std::move(*left), "B-tree root not found after delete");
  }
  std::vector<ChildEntry> children =
      FENNDB_TRY(decode_dir_entries(current->content, engine.hash_len(), current->version));
  // Removes duplicates of the name as well. A name that is not there is no error, and the list is
  // stored as it was.
  std::erase_if(children, [&](const ChildEntry& c) { return c.name == name; });
  return flat_content(engine, children, batch);
}

EngineResult<void> flush_if_any(StorageEngine& engine, std::vector<BatchEntry>& batch) {
  // The batch is empty when update_parent_directories stops at its first level.
  if (!batch.empty()) FENNDB_TRY(engine.flush_batch(std::move(batch)));
  return {};
}

EngineResult<void> write_with_head(StorageEngine& engine, std::vector<BatchEntry>& batch,
                                   ByteView head) {
  // Entries and head go in one call, so that the head is not moved to content still waiting in the
  // batch.
  FENNDB_TRY(engine.flush_batch_and_update_head(std::move(batch), head));
  return {};
}

EngineError depth_exceeded() {
  return EngineError::invalid_input(
      fmt::format("Directory depth exceeds maximum of {} levels", kMaxDirectoryDepth));
}

// Records the new content and queues its path key.
void link_content(StorageEngine& engine, const Hash32& key, const NewContent& content,
                  std::vector<BatchEntry>& batch) {
  // Cached before the batch is flushed. The key is derived from the bytes, so the pair stays true
  // even if the flush fails.
  engine.dir_content_cache().put(content.key, content.content);
  // A flat content was queued before this, so the link follows the content it names.
  batch.push_back(BatchEntry::of(EntryType::DirectoryIndex, bytes_of(key), content.key));
}

}  // namespace

// Flushing is left to the caller. Until the batch is written and the returned key is carried up
// through the parents, the head does not reach the change.
EngineResult<DirectoryUpdate> put_children(StorageEngine& engine, std::string_view path,
                                           std::vector<ChildEntry> children,
                                           std::vector<BatchEntry>& batch) {
  const Hash32 key = FENNDB_TRY(dir_key(path, engine.hash_algorithm()));
  NewContent content = FENNDB_TRY(content_with(engine, path, key, std::move(children), batch));
  link_content(engine, key, content, batch);
  return DirectoryUpdate{std::move(content.key), std::move(content.content)};
}

// False for a path without a parent and for a system path directly under the root. The climb stops
// there and the head stays as it is.
bool linked_in_parent(std::string_view path) {
  std::optional<std::string> parent = parent_path(path);
  return parent && !(*parent == "/" && is_system_path(path));
}

// The content key becomes the entry's hash, which ties the parent to this exact content; a change
// below therefore changes the key of each directory above it.
ChildEntry directory_child_entry(std::string name, Bytes content_key, uint64_t content_size,
                                 int64_t now_ms) {
  ChildEntry e;
  e.hash = std::move(content_key);
  e.name = std::move(name);
  e.size = content_size;
  e.created_at = now_ms;
  e.updated_at = now_ms;
  e.virtual_time = static_cast<uint64_t>(now_ms);
  e.entry_type = static_cast<uint8_t>(EntryType::DirectoryIndex);
  return e;
}

// For "/a/b/f", level 0 puts f into "/a/b", level 1 puts b into "/a", and level 2 puts a into "/"
// and moves the head. The levels share one batch, flushed at the end.
EngineResult<void> update_parent_directories(StorageEngine& engine, std::string_view child_path,
                                             ChildEntry child) {
  std::vector<BatchEntry> batch;
  std::string path(child_path);
  for (size_t level = 0;; ++level) {
    // Returning here drops the batch unflushed, so no path key queued by the lower levels is
    // written.
    if (level >= kMaxDirectoryDepth) return depth_exceeded();
    if (!linked_in_parent(path)) return flush_if_any(engine, batch);
    std::string parent = *parent_path(path);
    std::vector<ChildEntry> added;
    added.push_back(std::move(child));
    DirectoryUpdate update = FENNDB_TRY(put_children(engine, parent, std::move(added), batch));
    if (parent == "/") return write_with_head(engine, batch, update.content_key);
    // Refills `child`, which was moved into `added`, with the parent's own entry for the next
    // round. The name has to be taken before `parent` is moved below.
    child = directory_child_entry(file_name(parent).value_or(""), std::move(update.content_key),
                                  update.content.size(), unix_millis_now());
    path = std::move(parent);
  }
}

EngineResult<void> remove_from_parent_directory(StorageEngine& engine,
                                                std::string_view child_path) {
  std::optional<std::string> parent = parent_path(child_path);
  if (!parent) return {};
  const std::string name = file_name(child_path).value_or("");
  const Hash32 key = FENNDB_TRY(dir_key(*parent, engine.hash_algorithm()));
  std::vector<BatchEntry> batch;
  NewContent content = FENNDB_TRY(content_without(engine, *parent, key, name, batch));
  link_content(engine, key, content, batch);
  if (*parent == "/") return write_with_head(engine, batch, content.key);
  // Written before the climb, which fills a batch of its own. Until that one is flushed, the head
  // still reaches the parent's earlier content.
  FENNDB_TRY(engine.flush_batch(std::move(batch)));
  // The parent remains a directory even without children, so from here up entries are replaced and
  // not removed.
  return update_parent_directories(
      engine, *parent,
      directory_child_entry(file_name(*parent).value_or(""), content.key, content.content.size(),
                            unix_millis_now()));
}

EngineResult<void> check_directory_depth(std::string_view path) {
  // The slashes of a normalised path count its levels: "/a/b/c" has three. The root has one slash
  // but no level, hence its exception.
  if (static_cast<size_t>(std::ranges::count(path, '/')) > kMaxDirectoryDepth && path != "/") {
    return depth_exceeded();
  }
  return {};
}

// Tests whether a file may be stored at `path`. A file already there is no conflict; a directory
// or symlink there is, and so is a file or symlink among the ancestors below the root.
EngineResult<void> check_file_target(StorageEngine& engine, std::string_view path,
                                     std::set<std::string, std::less<>>* cleared) {
  const uint16_t algorithm = engine.hash_algorithm();
  if (FENNDB_TRY(engine.has_entry(FENNDB_TRY(dir_key(path, algorithm))))) {
    return EngineError::already_exists(fmt::format("A directory exists at path: {}", path));
  }
  if (FENNDB_TRY(engine.has_entry(FENNDB_TRY(symlink_key(path, algorithm))))) {
    return EngineError::already_exists(fmt::format("A symlink exists at path: {}", path));
  }
  std::vector<std::string> passed;
  for (std::optional<std::string> up = parent_path(path); up && *up != "/"; up = parent_path(*up)) {
    // An ancestor enters `cleared` only along with those above it, so the climb can end at the
    // first one found. After "/a/b/f" has passed, the set holds "/a/b" and "/a", and "/a/b/g"
    // needs no ancestor lookups.
    if (cleared && cleared->contains(*up)) break;
    if (FENNDB_TRY(engine.has_entry(FENNDB_TRY(file_key(*up, algorithm))))) {
      return EngineError::already_exists(fmt::format("Parent path is a file: {}", *up));
    }
    if (FENNDB_TRY(engine.has_entry(FENNDB_TRY(symlink_key(*up, algorithm))))) {
      return EngineError::already_exists(fmt::format("Parent path is a symlink: {}", *up));
    }
    // Collected apart and added only after the whole climb has passed. Adding at once could leave
    // "/a/b" in the set although "/a" turned out to be a file.
    if (cleared) passed.push_back(*up);
  }
  if (cleared) cleared->insert(std::make_move_iterator(passed.begin()),
                               std::make_move_iterator(passed.end()));
  return {};
}

namespace {

// A root path key for a database that has none. The head stays whatever it
// names: a stored tree is linked, never replaced by an empty root.
EngineResult<void> create_root(StorageEngine& engine, const Hash32& root_key) {
  const Bytes head = FENNDB_TRY(engine.head_hash());
  if (!head_is_empty(head)) {
    std::optional<StoredEntry> tree = FENNDB_TRY(engine.get_entry(head));
    // The type is checked too, so the root is relinked only to an entry stored as a directory.
    if (tree && tree->header.entry_type == static_cast<uint8_t>(EntryType::DirectoryIndex)) {
      FENNDB_TRY(engine.store_entry(EntryType::DirectoryIndex, root_key, head));
      ops_log()->warn("Root directory path key was missing; relinked it to HEAD head={}",
                      to_hex(head));
      return {};
    }
    ops_log()->warn(
        "Root directory path key was missing and HEAD names no stored directory; starting an "
        "empty root and keeping HEAD head={}",
        to_hex(head));
  }
  // An empty value is shorter than a hash, so it reads as an empty content and not as a link.
  FENNDB_TRY(engine.store_entry(EntryType::DirectoryIndex, root_key, Bytes{}));
  // The empty content is stored under its own content key as well, so that a head naming it leads
  // to an entry.
  const Hash32 empty = FENNDB_TRY(dir_content_hash(Bytes{}, engine.hash_algorithm()));
  FENNDB_TRY(engine.store_entry(EntryType::DirectoryIndex, empty, Bytes{}));
  // Comes last, when the entry the head will name has been stored.
  if (head_is_empty(head)) FENNDB_TRY(engine.update_head(empty));
  return {};
}

}  // namespace

EngineResult<void> ensure_root_directory(StorageEngine& engine, const RequestContext& context) {
  (void)context;
  const Hash32 root_key = FENNDB_TRY(dir_key("/", engine.hash_algorithm()));
  if (!FENNDB_TRY(engine.has_entry(root_key))) return create_root(engine, root_key);
  // The listing serves as a check only: its outcome is logged, and neither an unreadable nor an
  // empty root makes this call fail.
  auto listing = list_directory(engine, "/");
  if (!listing.ok()) {
    ops_log()->warn(
        "Root directory exists but is unreadable ({}). Run 'fenndb verify --repair' to recover.",
        listing.error().to_string());
  } else if (listing->empty()) {
    // A root created by this call has returned above, so the warning concerns only a root that was
    // there before.
    ops_log()->warn(
        "Root directory exists but appears empty. Run 'fenndb verify --repair' if data is "
        "missing.");
  }
  return {};
}

}  // namespace fenndb::engine

namespace fenndb::engine {

// The error is only logged, under the storage_engine target and not the directory one; the caller
// gets no result to check.
void log_unclean_transaction_end(const EngineError& error) {
  log::get("fenndb::engine::storage_engine")
      ->error("Transaction guard failed to complete cleanly: {}", error.to_string());
}

}  // namespace fenndb::engine
