/*
 * Maps a file path to the path of its conflict record, then lists, dismisses or resolves records
 * through ordinary engine reads, writes and deletes. Dismissal and resolve both start at
 * conflict_record_path, so a path it refuses touches no storage. Resolve goes from the record to a
 * hash, from the hash to a file record, and from there to chunks, which are gathered in full
 * before the target file is written. The record is deleted last, so a resolve that fails earlier
 * can be tried again.
 */
#include "engine/conflict_store.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>

#include "engine/engine_delete.h"
#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/file_read.h"
#include "engine/file_record.h"
#include "engine/file_store.h"
#include "engine/json_document.h"
#include "engine/path_utils.h"
#include "engine/recursive_listing.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// Frozen: the most bytes a stored path's u16 length can hold.
constexpr size_t kMaxStoredPathBytes = 65535;

auto& sync_log() {
  static auto logger = log::get("fenndb::engine::sync_api");
  return logger;
}

// Compares whole segments: "/a/../b" is caught, while "/a..b" and "/.hidden" pass. At the last
// segment find gives npos, substr takes the rest, and the loop ends.
bool has_dot_segment(std::string_view path) {
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

EngineError no_conflict(std::string_view path) {
  return EngineError::not_found(fmt::format("No conflict found for path: {}", path));
}

EngineError invalid_pick(std::string_view pick, std::string_view why) {
  return EngineError::invalid_input(fmt::format("Invalid pick '{}': {}", pick, why));
}

// Dismissal's removal: a record someone else removed meanwhile is gone as
// asked, every other failure is the caller's to know.
EngineResult<void> drop_record(StorageEngine& engine, const RequestContext& context,
                               std::string_view record_path) {
  EngineResult<void> removed = delete_path(engine, context, record_path);
  if (!removed.ok() && !removed.error().is(EngineError::Kind::NotFound)) return removed;
  return {};
}

// The "hash" text of the member `pick` of the record document.
EngineResult<std::string> picked_hash(const DocumentJson& record, std::string_view pick) {
  // Tested before the document is looked at, so a bad pick gets this message whatever the record
  // holds.
  if (pick != "winner" && pick != "loser") {
    return invalid_pick(pick, "must be 'winner' or 'loser'");
  }
  // Reads the JSON directly instead of through conflict_record_from_json, so only the picked hash
  // must be present: a record without created_at or the other version can still be resolved.
  if (record.is_object()) {
    auto version = record.find(pick);
    if (version != record.end() && version->is_object()) {
      auto hash = version->find("hash");
      if (hash != version->end() && hash->is_string()) return hash->get<std::string>();
    }
  }
  return invalid_pick(pick, "no hash found");
}

// The picked version's bytes and content type from its FileRecord entry.
struct VersionContent {
  Bytes data;
  std::optional<std::string> content_type;
};

EngineResult<VersionContent> version_content(StorageEngine& engine, const StoredEntry& entry,
                                             std::string_view hash_hex) {
  // Must precede the decoding, which reads the value's bytes as a FileRecord.
  if (entry.header.entry_type != static_cast<uint8_t>(EntryType::FileRecord)) {
    return EngineError::not_found(
        fmt::format("Conflict version {} is not a file record", hash_hex));
  }
  FileRecord record =
      FENNDB_TRY(decode_file_record(entry.value, engine.hash_len(), entry.header.entry_version));
  // Moves only the content type out; chunk_hashes stays intact for the loop below.
  VersionContent out{Bytes(), std::move(record.content_type)};
  // Chunks are joined in record order. A missing one returns before the caller has stored
  // anything, and a record with no chunks gives empty data.
  for (const Bytes& chunk : record.chunk_hashes) {
    std::optional<Bytes> data = FENNDB_TRY(engine.read_chunk_verified(chunk));
    if (!data) return EngineError::not_found(fmt::format("Chunk not found: {}", to_hex(chunk)));
    append(out.data, *data);
  }
  return out;
}

}  // namespace

EngineResult<std::string> conflict_record_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return EngineError::invalid_input("Invalid conflict path: must not contain NUL");
  }
  if (has_dot_segment(path)) {
    return EngineError::invalid_input(
        fmt::format("Invalid conflict path: must not contain '.' or '..' segments: {}", path));
  }
  // Without the slash, "a/b" would become "/.fenndb-conflictsa/b/.meta", outside the conflicts
  // folder. An empty path ends here too.
  if (!path.starts_with('/')) return no_conflict(path);
  std::string record = fmt::format("{}{}/{}", kConflictsDir, path, kConflictRecordName);
  // The limit applies to the normalised length, though the path is returned as built. The folder
  // and record name add 24 bytes, so a path that normalising leaves alone fits up to 65511 bytes.
  const size_t stored = normalize_path(record).size();
  if (stored > kMaxStoredPathBytes) {
    return EngineError::invalid_input(
        fmt::format("Path too long: {} bytes exceeds u16 max (65535)", stored));
  }
  return record;
}

EngineResult<std::vector<ConflictRecord>> list_conflicts(StorageEngine& engine) {
  auto listed =
      list_directory_recursive(engine, kConflictsDir, kUnlimitedDepth, "*.meta", std::nullopt);
  if (!listed.ok()) {
    // A missing folder means there are no records, which is not an error for a listing.
    if (listed.error().is(EngineError::Kind::NotFound)) return std::vector<ConflictRecord>{};
    return std::move(listed).error();
  }
  std::vector<ConflictRecord> out;
  for (const ListingEntry& entry : *listed) {
    // The "*.meta" pattern also matches names such as "x.meta", which are not records.
    if (entry.name != kConflictRecordName) continue;
    auto chunks = read_file(engine, entry.path);
    // A file that fails from here on is skipped alone, so one bad record, or one removed since the
    // listing, does not hide the others.
    if (!chunks.ok()) continue;
    auto content = file_content_bytes(std::move(*chunks));
    if (!content.ok()) continue;
    auto document = parse_json_text(*content);
    if (!document.ok()) continue;
    auto record = conflict_record_from_json(*document);
    if (!record.ok()) {
      sync_log()->warn("Skipping malformed conflict record: {}", record.error().text());
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

EngineResult<void> dismiss_conflict(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path) {
  const std::string record_path = FENNDB_TRY(conflict_record_path(path));
  auto chunks = read_file(engine, record_path);
  if (!chunks.ok()) {
    // Reworded to name the caller's path instead of the record's.
    if (chunks.error().is(EngineError::Kind::NotFound)) return no_conflict(path);
    return std::move(chunks).error();
  }
  // The bytes are dropped, but a failure to read them returns here, before the deletion. They are
  // never parsed, so a malformed record can still be dismissed.
  FENNDB_TRY(file_content_bytes(std::move(*chunks)));
  return drop_record(engine, context, record_path);
}

EngineResult<void> resolve_conflict(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path, std::string_view pick) {
  const std::string record_path = FENNDB_TRY(conflict_record_path(path));
  const Bytes content = FENNDB_TRY(read_file_to_bytes(engine, record_path));
  auto document = parse_json_text(content);
  if (!document.ok()) return EngineError::json_parse(std::move(document).error());
  const std::string hash_hex = FENNDB_TRY(picked_hash(*document, pick));
  Bytes hash;
  if (!from_hex(hash_hex, hash)) return EngineError::invalid_input("Invalid hash hex");

  std::optional<StoredEntry> entry = FENNDB_TRY(engine.get_entry(hash));
  if (!entry) return drop_record(engine, context, record_path);  // nothing left to restore
  VersionContent version = FENNDB_TRY(version_content(engine, *entry, hash_hex));
  // Must come before the deletion: if storing fails, the record still names both versions.
  FENNDB_TRY(store_file(engine, context, path, version.data, version.content_type));

  // Not drop_record, because the file is already restored and a failed removal must not turn that
  // into an error.
  EngineResult<void> removed = delete_path(engine, context, record_path);
  if (!removed.ok() && !removed.error().is(EngineError::Kind::NotFound)) {
    sync_log()->warn("Failed to remove resolved conflict record '{}': {}", record_path,
                     removed.error().to_string());
  }
  return {};
}

}  // namespace fenndb::engine
