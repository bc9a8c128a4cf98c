// The client state documents: the JSON records the client keeps in its state
// database. What was last synced for one file (FileSyncMeta with its
// SyncStatus), the bucket document that holds many of them (FileMetaBucket)
// and the marker of the bucketed layout (FileMetaManifest), the root hash a
// relationship's last pull reached (SyncCheckpoint), a pending move of its
// roots (SyncPathMigration), what the pull keeps beside its checkpoint
// (PullLedger) and the installation's identity (ClientIdentity).
// Where each document lives and when it is written belongs to the state code.
//
// Forms:
// - Reading: the record rules of json_form.h from a whole document text;
//   every field is required except `items` of a bucket. Times are signed
//   integers of Unix milliseconds, not RFC 3339 texts.
// - Documents written straight to text (checkpoint, migration, identity, the
//   older one-document index) are pretty: keys in declaration order, one
//   member per line, two spaces per level, no final line break:
//     {
//       "id": "6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f",
//       "name": "laptop"
//     }
// - A bucket and its records are first turned into a JSON value, so their
//   keys come out in ascending byte order:
//     {"$v":1,"items":{"572745ec...0a67":{"content_hash":"77aa...",
//      "last_synced_at":1784021405123,"modified_at":1784021400000,
//      "path":"docs/readme.md","size":5,"sync_status":"synced"}}}
//
// Thread safety: plain values (a copy is a deep copy) and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"

namespace fenndb::records {

// Frozen: the version the client writes into "$v" of buckets and the
// manifest, and the bucket name length in hex digits of the path hash.
inline constexpr uint8_t kFileMetaFormatVersion = 1;
inline constexpr uint64_t kBucketPrefixHexChars = 3;

// The state of one file. Read as its exact text, or as {"text": null}.
enum class SyncStatus : uint8_t { kSynced, kPendingPush, kPendingPull, kError };
constexpr auto describe(std::type_identity<SyncStatus>) {
  return enumeration<SyncStatus>("SyncStatus", "synced", "pending_push", "pending_pull", "error");
}

// What was last synced for one file; all six fields required.
struct FileSyncMeta {
  std::string path;          // within the relationship
  std::string content_hash;  // lower-case hex
  uint64_t size = 0;
  int64_t modified_at = 0;  // the local file's, at the last sync
  SyncStatus sync_status = SyncStatus::kSynced;
  int64_t last_synced_at = 0;
  bool operator==(const FileSyncMeta&) const = default;
};
constexpr auto describe(std::type_identity<FileSyncMeta>) {
  using R = FileSyncMeta;
  return record<R>("FileSyncMeta", field("path", &R::path), field("content_hash", &R::content_hash),
                   field("size", &R::size), field("modified_at", &R::modified_at),
                   field("sync_status", &R::sync_status),
                   field("last_synced_at", &R::last_synced_at));
}

// Records keyed by text: the path hash in a bucket, the path in the older
// one-document index. A key given twice keeps the later record.
using FileMetaMap = std::map<std::string, FileSyncMeta>;

// One bucket document. "$v" is required (any 0..255 reads); a missing
// `items` is an empty map, a null one is refused. The array form is
// [$v] or [$v, items].
struct FileMetaBucket {
  uint8_t version = kFileMetaFormatVersion;
  FileMetaMap items;
  bool operator==(const FileMetaBucket&) const = default;
};
constexpr auto describe(std::type_identity<FileMetaBucket>) {
  using R = FileMetaBucket;
  return record<R>("FileMetaBucket", field("$v", &R::version),
                   field("items", &R::items, kDefaulted));
}

// The marker of the bucketed layout; only its existence is ever tested.
struct FileMetaManifest {
  uint8_t version = kFileMetaFormatVersion;
  uint64_t bucket_prefix_hex_chars = kBucketPrefixHexChars;
  bool operator==(const FileMetaManifest&) const = default;
};
constexpr auto describe(std::type_identity<FileMetaManifest>) {
  using R = FileMetaManifest;
  return record<R>("FileMetaManifest", field("$v", &R::version),
                   field("bucket_prefix_hex_chars", &R::bucket_prefix_hex_chars));
}

// The server root hash a relationship's last pull reached.
struct SyncCheckpoint {
  std::string relationship_id;
  std::string remote_root_hash;
  int64_t last_sync_at = 0;
  bool operator==(const SyncCheckpoint&) const = default;
};
constexpr auto describe(std::type_identity<SyncCheckpoint>) {
  using R = SyncCheckpoint;
  return record<R>("SyncCheckpoint", field("relationship_id", &R::relationship_id),
                   field("remote_root_hash", &R::remote_root_hash),
                   field("last_sync_at", &R::last_sync_at));
}

// The local folder a relationship's last push found at its root, by device
// and inode: another folder there (the old one moved away, a drive not
// mounted over an empty mount point) must not read as every file deleted.
struct SyncRootIdentity {
  std::string relationship_id;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SyncRootIdentity&) const = default;
};
constexpr auto describe(std::type_identity<SyncRootIdentity>) {
  using R = SyncRootIdentity;
  return record<R>("SyncRootIdentity", field("relationship_id", &R::relationship_id),
                   field("device", &R::device), field("inode", &R::inode));
}

// A pending move of a relationship's remote and local roots.
struct SyncPathMigration {
  std::string relationship_id;
  std::string old_remote_path;
  std::string new_remote_path;
  std::string old_local_path;
  std::string new_local_path;
  int64_t created_at = 0;
  bool operator==(const SyncPathMigration&) const = default;
};
constexpr auto describe(std::type_identity<SyncPathMigration>) {
  using R = SyncPathMigration;
  return record<R>(
      "SyncPathMigration", field("relationship_id", &R::relationship_id),
      field("old_remote_path", &R::old_remote_path), field("new_remote_path", &R::new_remote_path),
      field("old_local_path", &R::old_local_path), field("new_local_path", &R::new_local_path),
      field("created_at", &R::created_at));
}

// A change the pull could not apply, by server path: the message of its
// last failure, the passes in a row it failed, and whether it stopped holding
// the checkpoint back (then it stands until the path changes or succeeds).
struct PullFailure {
  std::string path;
  std::string message;
  uint32_t passes = 0;
  bool standing = false;
  bool operator==(const PullFailure&) const = default;
};
constexpr auto describe(std::type_identity<PullFailure>) {
  using R = PullFailure;
  return record<R>("PullFailure", field("path", &R::path), field("message", &R::message),
                   field("passes", &R::passes), field("standing", &R::standing));
}

// A file the push put on the server (committed or renamed there) since the
// pull's last diff, with the content hash it put there.
struct PushedFile {
  std::string path;
  std::string hash;
  bool operator==(const PushedFile&) const = default;
};
constexpr auto describe(std::type_identity<PushedFile>) {
  using R = PushedFile;
  return record<R>("PushedFile", field("path", &R::path), field("hash", &R::hash));
}

// What a relationship's pull keeps beside its checkpoint: whether a pass
// that writes files began and never ended (its temporary files may be
// left), the failures that last passes left, and the files the push put
// on the server since (the diff from the checkpoint may net them away).
struct PullLedger {
  std::string relationship_id;
  bool pass_open = false;
  std::vector<PullFailure> failures;
  std::vector<PushedFile> pushed;
  bool operator==(const PullLedger&) const = default;
};
constexpr auto describe(std::type_identity<PullLedger>) {
  using R = PullLedger;
  return record<R>("PullLedger", field("relationship_id", &R::relationship_id),
                   field("pass_open", &R::pass_open), field("failures", &R::failures, kDefaulted),
                   field("pushed", &R::pushed, kDefaulted));
}

// The installation's identity: a version 4 UUID and the host name at the
// time it was made. Reading checks neither.
struct ClientIdentity {
  std::string id;
  std::string name;
  bool operator==(const ClientIdentity&) const = default;
};
constexpr auto describe(std::type_identity<ClientIdentity>) {
  using R = ClientIdentity;
  return record<R>("ClientIdentity", field("id", &R::id), field("name", &R::name));
}

// Readers of whole document texts.
Result<FileSyncMeta, ReadError> file_sync_meta_from_json(std::string_view text);
Result<FileMetaBucket, ReadError> file_meta_bucket_from_json(std::string_view text);
// The plain form that the writers produce only, read without the general
// reader: an object with "$v" and "items", every record an object of its six
// fields once each, strings without escapes, numbers as plain integers.
// None for anything else (file_meta_bucket_from_json then reads it the
// general way); what it reads equals what the general reader gives.
std::optional<FileMetaBucket> plain_file_meta_bucket_from_json(std::string_view text);
// The records of a bucket in that plain form appended to `out`, without the
// map of their keys; false, with nothing appended, for any other text.
bool append_plain_bucket_records(std::string_view text, std::vector<FileSyncMeta>& out);
// The older one-document index: an object from path to record, no wrapper.
Result<FileMetaMap, ReadError> files_index_from_json(std::string_view text);
Result<SyncCheckpoint, ReadError> sync_checkpoint_from_json(std::string_view text);
Result<SyncPathMigration, ReadError> sync_path_migration_from_json(std::string_view text);
Result<SyncRootIdentity, ReadError> sync_root_identity_from_json(std::string_view text);
Result<ClientIdentity, ReadError> client_identity_from_json(std::string_view text);

// JSON values (keys in ascending byte order), for building bucket documents
// and their merge patches.
JsonValue file_sync_meta_to_value(const FileSyncMeta& meta);
JsonValue file_meta_bucket_to_value(const FileMetaBucket& bucket);
JsonValue file_meta_manifest_to_value(const FileMetaManifest& manifest);

// The compact text of file_sync_meta_to_value(meta) (keys in ascending byte
// order, no white space), written straight from the fields: byte for byte
// what the JSON writer makes of that value. None when a text field is not
// valid UTF-8 (the writer would refuse it); callers then go through the
// value, which reports the writer's error.
std::optional<std::string> file_sync_meta_compact_text(const FileSyncMeta& meta);

// Pretty document texts, keys in declaration order; the index's paths in
// byte order.
std::string files_index_to_json(const FileMetaMap& index);
std::string sync_checkpoint_to_json(const SyncCheckpoint& checkpoint);
std::string sync_path_migration_to_json(const SyncPathMigration& migration);
std::string sync_root_identity_to_json(const SyncRootIdentity& identity);
std::string client_identity_to_json(const ClientIdentity& identity);

}  // namespace fenndb::records
