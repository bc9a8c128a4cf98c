/*
 * Counts the files, directories and file bytes of a directory tree by walking it depth first.
 * measure_live_tree finds the root entry, by the head hash or, for an empty head, through the path
 * key of "/", and hands its content to count_live_subtree. That function lists one directory, adds
 * its children to the single LiveTreeCounts shared by the whole recursion, and calls itself for
 * each subdirectory it can load. A failed read ends the walk through FENNDB_TRY.
 */
#include "engine/live_tree.h"

#include <fmt/format.h>

#include "engine/checked_math.h"
#include "engine/directory_content.h"
#include "engine/entry_keys.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

auto& listing_log() {
  static auto logger = log::get("fenndb::engine::directory_listing");
  return logger;
}

}  // namespace

EngineResult<void> count_live_subtree(StorageEngine& engine, ByteView content, uint8_t version,
                                      LiveTreeCounts& counts, const std::atomic<bool>* stop) {
  // Tested once per directory, before its content is read; a large directory already listed is
  // still finished.
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return EngineError::shutting_down();
  BTreeListing children = FENNDB_TRY(read_dir_children(engine, content, version, true));
  for (const DamagedNode& d : children.damage) {
    listing_log()->warn(
        "Live tree counter walk skipped damaged B-tree branch node_hash={} reason={}",
        d.hash ? to_hex(*d.hash) : std::string("inline-root"), d.message);
  }
  for (const ChildEntry& c : children.entries) {
    // Must come first: the test for DirectoryIndex further down would pass over an invalid type in
    // silence.
    if (!is_valid_entry_type(c.entry_type)) return EngineError::invalid_entry_type(c.entry_type);
    if (c.entry_type == static_cast<uint8_t>(EntryType::FileRecord)) {
      ++counts.files;
      counts.logical_bytes = saturating_add(counts.logical_bytes, c.size);
      continue;
    }
    if (c.entry_type != static_cast<uint8_t>(EntryType::DirectoryIndex)) continue;
    ++counts.directories;
    std::optional<StoredEntry> sub = FENNDB_TRY(engine.get_entry(c.hash));
    if (!sub) {
      listing_log()->warn(
          "Live tree counter walk skipped missing directory child child={} child_hash={}", c.name,
          to_hex(c.hash));
      continue;
    }
    // An empty value has no children to list. The version passed down is the subdirectory's own,
    // not its parent's.
    if (!sub->value.empty()) {
      FENNDB_TRY(count_live_subtree(engine, sub->value, sub->header.entry_version, counts, stop));
    }
  }
  return {};
}

EngineResult<LiveTreeCounts> measure_live_tree(StorageEngine& engine,
                                               const std::atomic<bool>* stop) {
  const Bytes head = FENNDB_TRY(engine.head_hash());
  std::optional<StoredEntry> root;
  if (!head_is_empty(head)) {
    root = FENNDB_TRY(engine.get_entry(head));
    if (!root) {
      return EngineError::not_found(fmt::format("HEAD root directory not found: {}", to_hex(head)));
    }
  } else {
    const Hash32 key = FENNDB_TRY(dir_key("/", engine.hash_algorithm()));
    root = FENNDB_TRY(load_dir_content(engine, key));
    // With an empty head a missing root means an empty tree, not an error.
    if (!root) return LiveTreeCounts{};
  }
  LiveTreeCounts counts;
  if (!root->value.empty()) {
    FENNDB_TRY(count_live_subtree(engine, root->value, root->header.entry_version, counts, stop));
  }
  return counts;
}

}  // namespace fenndb::engine
