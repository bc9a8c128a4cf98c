// The state documents' readers and writers. The grammar of a document:
//
//   document := ws record ws
//   record   := object (each key once, unknown keys skipped) | array of the
//               fields in declaration order
//   bucket   := {"$v": 0..255, "items"?: {key: FileSyncMeta, ...}}
//               | [$v] | [$v, items]    (a key given twice in items: the later)
//
// Written: pretty text with keys in declaration order, or a JSON value whose
// objects keep their keys in ascending byte order.
#include "records/state_records.h"

#include <charconv>
#include <iterator>
#include <tuple>

#include "records/json_form.h"

namespace fenndb::records {

Result<FileSyncMeta, ReadError> file_sync_meta_from_json(std::string_view text) {
  return from_json<FileSyncMeta>(text);
}

Result<FileMetaBucket, ReadError> file_meta_bucket_from_json(std::string_view text) {
  return from_json<FileMetaBucket>(text);
}

Result<FileMetaMap, ReadError> files_index_from_json(std::string_view text) {
  return from_json<FileMetaMap>(text);
}

Result<SyncCheckpoint, ReadError> sync_checkpoint_from_json(std::string_view text) {
  return from_json<SyncCheckpoint>(text);
}

Result<SyncPathMigration, ReadError> sync_path_migration_from_json(std::string_view text) {
  return from_json<SyncPathMigration>(text);
}

Result<SyncRootIdentity, ReadError> sync_root_identity_from_json(std::string_view text) {
  return from_json<SyncRootIdentity>(text);
}

Result<ClientIdentity, ReadError> client_identity_from_json(std::string_view text) {
  return from_json<ClientIdentity>(text);
}

JsonValue file_sync_meta_to_value(const FileSyncMeta& meta) { return to_json_value(meta); }

namespace {

// Appends `text` as a JSON string, as the JSON writer does: printable ASCII
// other than '"' and '\' as it is, anything else through the writer itself
// (its escapes and its UTF-8 check). False when the writer refuses it.
bool append_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return true;
  }
  try {
    out.append(JsonValue(std::string(text)).dump());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

template <class T>
void append_integer(std::string& out, T value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

std::optional<std::string> file_sync_meta_compact_text(const FileSyncMeta& meta) {
  static_assert(std::tuple_size_v<decltype(declaration_of<FileSyncMeta>().fields)> == 6,
                "a new field of FileSyncMeta must be written here too");
  // The keys in ascending byte order, as the value's object holds them.
  std::string out;
  out.reserve(128 + meta.path.size() + meta.content_hash.size());
  out.append(R"({"content_hash":)");
  if (!append_string(out, meta.content_hash)) return std::nullopt;
  out.append(R"(,"last_synced_at":)");
  append_integer(out, meta.last_synced_at);
  out.append(R"(,"modified_at":)");
  append_integer(out, meta.modified_at);
  out.append(R"(,"path":)");
  if (!append_string(out, meta.path)) return std::nullopt;
  out.append(R"(,"size":)");
  append_integer(out, meta.size);
  out.append(R"(,"sync_status":)");
  if (!append_string(out, enum_text(meta.sync_status))) return std::nullopt;
  out.push_back('}');
  return out;
}

JsonValue file_meta_bucket_to_value(const FileMetaBucket& bucket) { return to_json_value(bucket); }

JsonValue file_meta_manifest_to_value(const FileMetaManifest& manifest) {
  return to_json_value(manifest);
}

std::string files_index_to_json(const FileMetaMap& index) {
  return to_json(index, JsonStyle::kPretty);
}

std::string sync_checkpoint_to_json(const SyncCheckpoint& checkpoint) {
  return to_json(checkpoint, JsonStyle::kPretty);
}

std::string sync_path_migration_to_json(const SyncPathMigration& migration) {
  return to_json(migration, JsonStyle::kPretty);
}

std::string sync_root_identity_to_json(const SyncRootIdentity& identity) {
  return to_json(identity, JsonStyle::kPretty);
}

std::string client_identity_to_json(const ClientIdentity& identity) {
  return to_json(identity, JsonStyle::kPretty);
}

}  // namespace fenndb::records
