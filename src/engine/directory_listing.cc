/*
 * Lists a directory by finding its content, decoding it and testing each child against the store.
 * directory_entry prefers the content the head reaches and falls back to the path key,
 * list_directory decodes what it gets in tolerant mode, and filter_live_children then looks up the
 * children by their own keys. Unreadable parts and dropped children end up in the log while the
 * rest is still returned.
 */
#include "engine/directory_listing.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/dir_resolve.h"
#include "engine/directory_content.h"
#include "engine/engine_logs.h"
#include "engine/entry_keys.h"
#include "engine/path_utils.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// The path key a child of this type must have live; none for the types
// returned untested.
EngineResult<std::optional<Hash32>> liveness_key(uint8_t entry_type, std::string_view path,
                                                 uint16_t algorithm) {
  // The key function must match the type: a file and a directory of the same path are looked up
  // under different keys.
  switch (static_cast<EntryType>(entry_type)) {
    case EntryType::FileRecord:
      return std::optional<Hash32>(FENNDB_TRY(file_key(path, algorithm)));
    case EntryType::DirectoryIndex:
      return std::optional<Hash32>(FENNDB_TRY(dir_key(path, algorithm)));
    case EntryType::Symlink:
      return std::optional<Hash32>(FENNDB_TRY(symlink_key(path, algorithm)));
    default:
      return std::nullopt;
  }
}

void log_root_entry(ByteView content) {
  // Tested first so that the hex text is not built when debug logging is off.
  if (!ops_log()->should_log(spdlog::level::debug)) return;
  const std::string first =
      content.empty() ? "empty" : to_hex(content.first(std::min<size_t>(content.size(), 16)));
  ops_log()->debug("list_directory: root entry value_len={} is_btree={} first_bytes={}",
                   content.size(), dir_content_form(content) == DirContentForm::kBTree, first);
}

// The content of the directory: canonical when its path key went stale
// (healing the keys), else through the path key.
EngineResult<StoredEntry> directory_entry(StorageEngine& engine, const std::string& path,
                                          ByteView key) {
  // This has to come before the plain read, because following a stale link would succeed and give
  // older content without an error.
  std::optional<StoredEntry> canonical = FENNDB_TRY(resolve_dir_content(engine, path, key));
  if (canonical) {
    // The content to serve is already in hand and the heal logs its own failures, so neither
    // outcome changes the result.
    heal_ancestor_dir_keys(engine, path);
    return std::move(*canonical);
  }
  auto loaded = load_dir_content(engine, key);
  if (!loaded.ok()) {
    ops_log()->warn("Error reading directory '{}': {}", path, loaded.error().to_string());
    return std::move(loaded).error();
  }
  // A path key without an entry and a link whose target is missing both end here.
  if (!*loaded) return EngineError::not_found(path);
  return std::move(**loaded);
}

}  // namespace

std::string child_path(std::string_view parent, std::string_view name) {
  // Without this case a child of the root would come out as "//name".
  if (parent == "/") return fmt::format("/{}", name);
  return fmt::format("{}/{}", parent, name);
}

EngineResult<std::vector<ChildEntry>> filter_live_children(StorageEngine& engine,
                                                           std::string_view parent,
                                                           std::vector<ChildEntry> children) {
  std::vector<ChildEntry> kept;
  kept.reserve(children.size());
  for (ChildEntry& c : children) {
    const std::string path = child_path(parent, c.name);
    // Tested before the liveness lookup, since liveness_key gives none for an unknown type and the
    // child would then be kept.
    if (!is_valid_entry_type(c.entry_type)) {
      ops_log()->warn(
          "Skipping directory child with invalid entry type parent={} child={} entry_type={} "
          "error={}",
          parent, path, c.entry_type, EngineError::invalid_entry_type(c.entry_type).to_string());
      continue;
    }
    std::optional<Hash32> key =
        FENNDB_TRY(liveness_key(c.entry_type, path, engine.hash_algorithm()));
    if (key && !FENNDB_TRY(engine.has_entry(*key))) {
      ops_log()->warn(
          "Skipping stale directory child whose path key is not live parent={} child_path={} "
          "entry_type={}",
          parent, path, c.entry_type);
      continue;
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

EngineResult<std::vector<ChildEntry>> list_directory(StorageEngine& engine, std::string_view path) {
  const std::string normal = normalize_path(path);
  const Hash32 key = FENNDB_TRY(dir_key(normal, engine.hash_algorithm()));
  StoredEntry entry = FENNDB_TRY(directory_entry(engine, normal, key));
  // A view into `entry`, which must stay alive and unchanged until the decoding is done.
  const ByteView content = entry.value;
  if (normal == "/") log_root_entry(content);

  auto decoded = read_dir_children(engine, content, entry.header.entry_version, true);
  if (!decoded.ok()) {
    // A flat list has no readable part to offer, so it lists as empty; a B-tree error that remains
    // even after a tolerant read goes to the caller.
    if (dir_content_form(content) != DirContentForm::kFlat) return std::move(decoded).error();
    ops_log()->warn("Corrupt directory index at '{}': {}. Returning empty listing.", normal,
                    decoded.error().to_string());
    return std::vector<ChildEntry>{};
  }
  std::vector<ChildEntry> live =
      FENNDB_TRY(filter_live_children(engine, normal, std::move(decoded->entries)));
  // Logged after the filtering, so an error from a liveness test returns before these warnings are
  // written.
  for (const DamagedNode& d : decoded->damage) {
    ops_log()->warn(
        "B-tree directory index partially unreadable; returning partial listing path={} "
        "node_hash={} reason={}",
        normal, d.hash ? to_hex(*d.hash) : std::string("inline-root"), d.message);
  }
  return live;
}

}  // namespace fenndb::engine
