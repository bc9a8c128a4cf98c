// The server wire records: the JSON bodies the client reads from a FennDB
// server's HTTP API (directory listings, the chunking parameters, blob checks,
// fetched chunks, sync diffs) and the data of one event of its event stream.
// The client only reads them; no writer is offered here, though to_json
// (json_form.h) works on them for logs and tests.
//
// Every reader takes the whole body: one JSON value, whitespace around it,
// nothing else ("trailing characters"). A record is an object or an array of
// its fields in declaration order; the first fault ends the reading, and its
// ReadError names the key path and "at line L column C" (read_error.h). A
// list fails on its first element that fails, and so does its answer.
//
// Examples, one per record:
//   RemoteEntry               {"name":"docs","entry_type":3}  or  ["docs",3]
//   DirectoryListingResponse  {"items":[["docs",3]],"total":1,"limit":100,"offset":0}
//   ItemsWrapper              {"items":[{"name":"a.txt","entry_type":2,"size":5}]}
//   BlobConfig                {"hash_algorithm":"blake3","chunk_size":262144,
//                              "chunk_hash_prefix":"chunk:"}
//   BlobCheckResponse         {"have":["ab12..."],"needed":[]}
//   ChunksResponse            {"chunks":[{"hash":"ab12...","data":"aGVsbG8="}]}
//   RemoteSyncDiffResponse    {"root_hash":"9f3c...","changes":{"files_added":[
//                               {"path":"/docs/a.md","hash":"77aa...","size":5,
//                                "content_type":"text/markdown","chunk_hashes":["ab12..."]}],
//                              "files_modified":[],"files_deleted":[{"path":"/docs/old.md"}],
//                              "symlinks_added":[{"path":"/docs/l","hash":"0c1d...",
//                                "target":"a.md"}],"symlinks_modified":[],"symlinks_deleted":[]}}
//   RemoteEvent               {"event_id":"e1","event_type":"entries_created",
//                              "timestamp":1784021405123,"payload":{"entries":[{"path":"/docs/a.md"}]}}
//
// Hashes travel as lower-case hexadecimal text and are kept as the server
// sent them; `ChunkEntry::data` stays Base64 text (the pull pass decodes it).
// Times are the server's integers, kept as sent.
//
// Thread safety: plain values (a copy is a deep copy) and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"

namespace fenndb::records {

// The one entry kind the client relies on; every other number is kept.
inline constexpr uint8_t kRemoteEntryDirectory = 3;

// One entry of a server directory listing. Only `name` and `entry_type` are
// required; the three numbers default to 0 (null is refused for them), the
// five texts are optional. The array form may end after `entry_type`.
struct RemoteEntry {
  std::string name;
  uint8_t entry_type = 0;
  uint64_t size = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> path;
  std::optional<std::string> hash;
  std::optional<std::string> target;
  std::optional<std::string> effective_permissions;

  bool is_directory() const { return entry_type == kRemoteEntryDirectory; }
  bool operator==(const RemoteEntry&) const = default;
};
constexpr auto describe(std::type_identity<RemoteEntry>) {
  using R = RemoteEntry;
  return record<R>(
      "RemoteEntry", field("name", &R::name), field("entry_type", &R::entry_type),
      field("size", &R::size, kDefaulted), field("created_at", &R::created_at, kDefaulted),
      field("updated_at", &R::updated_at, kDefaulted),
      field("content_type", &R::content_type, kOmissible), field("path", &R::path, kOmissible),
      field("hash", &R::hash, kOmissible), field("target", &R::target, kOmissible),
      field("effective_permissions", &R::effective_permissions, kOmissible));
}

// One page of a directory listing.
struct DirectoryListingResponse {
  std::vector<RemoteEntry> items;
  std::optional<uint64_t> total;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  bool operator==(const DirectoryListingResponse&) const = default;
};
constexpr auto describe(std::type_identity<DirectoryListingResponse>) {
  using R = DirectoryListingResponse;
  return record<R>("DirectoryListingResponse", field("items", &R::items),
                   field("total", &R::total, kOmissible), field("limit", &R::limit, kOmissible),
                   field("offset", &R::offset, kOmissible));
}

// A directory listing without paging (the connection browse answer).
struct ItemsWrapper {
  std::vector<RemoteEntry> items;
  bool operator==(const ItemsWrapper&) const = default;
};
constexpr auto describe(std::type_identity<ItemsWrapper>) {
  return record<ItemsWrapper>("ItemsWrapper", field("items", &ItemsWrapper::items));
}

// The server's chunking parameters; all three required. A chunk's name is
// the BLAKE3 digest of `chunk_hash_prefix` followed by the chunk's bytes.
struct BlobConfig {
  std::string hash_algorithm;
  uint64_t chunk_size = 0;
  std::string chunk_hash_prefix;
  bool operator==(const BlobConfig&) const = default;
};
constexpr auto describe(std::type_identity<BlobConfig>) {
  using R = BlobConfig;
  return record<R>("BlobConfig", field("hash_algorithm", &R::hash_algorithm),
                   field("chunk_size", &R::chunk_size),
                   field("chunk_hash_prefix", &R::chunk_hash_prefix));
}

// Which asked chunk hashes the server holds and which it needs; both lists
// required (empty is fine).
struct BlobCheckResponse {
  std::vector<std::string> have;
  std::vector<std::string> needed;
  bool operator==(const BlobCheckResponse&) const = default;
};
constexpr auto describe(std::type_identity<BlobCheckResponse>) {
  using R = BlobCheckResponse;
  return record<R>("BlobCheckResponse", field("have", &R::have), field("needed", &R::needed));
}

// One fetched chunk. `data` is kept as sent: any string reads, Base64 or not.
struct ChunkEntry {
  std::string hash;
  std::string data;
  bool operator==(const ChunkEntry&) const = default;
};
constexpr auto describe(std::type_identity<ChunkEntry>) {
  using R = ChunkEntry;
  return record<R>("ChunkEntry", field("hash", &R::hash), field("data", &R::data));
}

struct ChunksResponse {
  std::vector<ChunkEntry> chunks;
  bool operator==(const ChunksResponse&) const = default;
};
constexpr auto describe(std::type_identity<ChunksResponse>) {
  return record<ChunksResponse>("ChunksResponse", field("chunks", &ChunksResponse::chunks));
}

// A file added or modified. `content_type` is optional, but its position in
// the array form must be there (null for none).
struct RemoteSyncFileEntry {
  std::string path;
  std::string hash;
  uint64_t size = 0;
  std::optional<std::string> content_type;
  std::vector<std::string> chunk_hashes;  // the file is these chunks in order
  bool operator==(const RemoteSyncFileEntry&) const = default;
};
constexpr auto describe(std::type_identity<RemoteSyncFileEntry>) {
  using R = RemoteSyncFileEntry;
  return record<R>("RemoteSyncFileEntry", field("path", &R::path), field("hash", &R::hash),
                   field("size", &R::size), field("content_type", &R::content_type),
                   field("chunk_hashes", &R::chunk_hashes));
}

// A symbolic link added or modified; all three required.
struct RemoteSyncSymlinkEntry {
  std::string path;
  std::string hash;
  std::string target;
  bool operator==(const RemoteSyncSymlinkEntry&) const = default;
};
constexpr auto describe(std::type_identity<RemoteSyncSymlinkEntry>) {
  using R = RemoteSyncSymlinkEntry;
  return record<R>("RemoteSyncSymlinkEntry", field("path", &R::path), field("hash", &R::hash),
                   field("target", &R::target));
}

// A deleted file or link.
struct RemoteSyncDeletedEntry {
  std::string path;
  bool operator==(const RemoteSyncDeletedEntry&) const = default;
};
constexpr auto describe(std::type_identity<RemoteSyncDeletedEntry>) {
  return record<RemoteSyncDeletedEntry>("RemoteSyncDeletedEntry",
                                        field("path", &RemoteSyncDeletedEntry::path));
}

// The six change lists; none has a default, so the server sends every key.
struct RemoteSyncChanges {
  std::vector<RemoteSyncFileEntry> files_added;
  std::vector<RemoteSyncFileEntry> files_modified;
  std::vector<RemoteSyncDeletedEntry> files_deleted;
  std::vector<RemoteSyncSymlinkEntry> symlinks_added;
  std::vector<RemoteSyncSymlinkEntry> symlinks_modified;
  std::vector<RemoteSyncDeletedEntry> symlinks_deleted;
  bool operator==(const RemoteSyncChanges&) const = default;
};
constexpr auto describe(std::type_identity<RemoteSyncChanges>) {
  using R = RemoteSyncChanges;
  return record<R>("RemoteSyncChanges", field("files_added", &R::files_added),
                   field("files_modified", &R::files_modified),
                   field("files_deleted", &R::files_deleted),
                   field("symlinks_added", &R::symlinks_added),
                   field("symlinks_modified", &R::symlinks_modified),
                   field("symlinks_deleted", &R::symlinks_deleted));
}

// The server's changes since a root hash, and its root hash now.
struct RemoteSyncDiffResponse {
  std::string root_hash;
  RemoteSyncChanges changes;
  bool operator==(const RemoteSyncDiffResponse&) const = default;
};
constexpr auto describe(std::type_identity<RemoteSyncDiffResponse>) {
  using R = RemoteSyncDiffResponse;
  return record<R>("RemoteSyncDiffResponse", field("root_hash", &R::root_hash),
                   field("changes", &R::changes));
}

// One event of the server's event stream. `payload` is any JSON value, held
// as parsed; null counts as a payload, only a missing key is refused.
// `event_type` is free text.
struct RemoteEvent {
  std::string event_id;
  std::string event_type;
  int64_t timestamp = 0;
  JsonValue payload;
  bool operator==(const RemoteEvent&) const = default;
};
constexpr auto describe(std::type_identity<RemoteEvent>) {
  using R = RemoteEvent;
  return record<R>("RemoteEvent", field("event_id", &R::event_id),
                   field("event_type", &R::event_type), field("timestamp", &R::timestamp),
                   field("payload", &R::payload));
}

// Readers of whole bodies (for remote_event_from_json, the data text of one
// event). On failure nothing partly read is returned.
Result<BlobConfig, ReadError> blob_config_from_json(std::string_view text);
Result<BlobCheckResponse, ReadError> blob_check_response_from_json(std::string_view text);
Result<ChunksResponse, ReadError> chunks_response_from_json(std::string_view text);
Result<RemoteSyncDiffResponse, ReadError> sync_diff_response_from_json(std::string_view text);
Result<DirectoryListingResponse, ReadError> directory_listing_from_json(std::string_view text);
Result<ItemsWrapper, ReadError> items_wrapper_from_json(std::string_view text);
Result<RemoteEvent, ReadError> remote_event_from_json(std::string_view text);

}  // namespace fenndb::records
