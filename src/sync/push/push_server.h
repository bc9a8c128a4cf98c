// What the push needs of the server and of the state database: two narrow
// interfaces the layer above adapts (the remote client, the state database).
// Tests use small in-process fakes of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "platform/bytes.h"
#include "records/server_records.h"
#include "records/state_records.h"

namespace fenndb::sync {

// An answer whose status the push judges itself; header names lower-case.
struct HttpAnswer {
  uint16_t status = 0;
  std::map<std::string, std::string> headers;
};

// One entry of a path's version history on the server.
struct ServerFileVersion {
  std::string version_id;
  std::string hash;        // content hash; "" when the server gives none
  int64_t updated_at = 0;  // ms; 0 when the server gives none
};

// Fills `buf` with the next bytes of a streamed body; 0 ends it.
using BodyReader = std::function<client::ClientResult<size_t>(std::span<uint8_t> buf)>;

// The server operations of a push. Each request carries the connection's
// authorization and is sent once more after a 401 (except the streamed
// upload); remote paths are percent-encoded into URLs by the adapter.
// Failures of the ClientResult operations are the remote client's upstream
// errors (transport, status, protocol). The Result<HttpAnswer, std::string>
// ones give any answer, or the transport failure's text.
//
// Thread safety: upload_chunk and version_history may be called from
// several threads at once.
class PushServer {
 public:
  virtual ~PushServer() = default;
  virtual client::ClientResult<records::BlobConfig> blob_config() = 0;
  // One POST /blobs/check of at most 512 hashes.
  virtual client::ClientResult<records::BlobCheckResponse> blob_check(const std::vector<std::string>& hashes) = 0;
  // PUT /blobs/chunks/{hash}.
  virtual client::ClientResult<void> upload_chunk(const std::string& hash, ByteView bytes) = 0;
  // The same, the bytes handed over as the request body without a copy.
  virtual client::ClientResult<void> upload_chunk_body(const std::string& hash,
                                                       std::shared_ptr<const std::string> bytes) {
    return upload_chunk(hash, as_bytes(*bytes));
  }
  // POST /blobs/commit with the compact commit body (180 s).
  virtual client::ClientResult<void> blob_commit(const std::string& body) = 0;
  // PUT /files{path} with a streamed body of unknown length (six hours).
  virtual client::ClientResult<void> upload_file_stream(const std::string& remote_path,
                                                        const std::optional<std::string>& content_type,
                                                        const BodyReader& body) = 0;
  // DELETE /files{path}.
  virtual Result<HttpAnswer, std::string> delete_file(const std::string& remote_path) = 0;
  // HEAD /files{path}?nofollow=true.
  virtual Result<HttpAnswer, std::string> inspect_link(const std::string& remote_path) = 0;
  // PUT /links{path} with {"target": target}.
  virtual Result<HttpAnswer, std::string> put_link(const std::string& remote_path, const std::string& target) = 0;
  // PATCH /files/{from} with {"to": to}; failures are Server errors.
  virtual client::ClientResult<void> rename_remote_path(const std::string& from, const std::string& to) = 0;
  // Whether the entry at `path` under `scope` has content hash `hash`.
  virtual client::ClientResult<bool> query_hashes(const std::string& scope, const std::string& path,
                                                  const std::string& hash) = 0;
  // POST /sync/diff: the changes from that root to the server's head.
  virtual client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(
      const std::optional<std::string>& since_root_hash) = 0;
  // GET /versions/history/{path}: the path's versions, oldest first.
  virtual client::ClientResult<std::vector<ServerFileVersion>> version_history(const std::string& remote_path) = 0;
  // POST /files/restore {path, version_id}: that version becomes the path's
  // newest.
  virtual client::ClientResult<void> restore_version(const std::string& remote_path,
                                                     const std::string& version_id) = 0;
};

// The state documents a push reads and writes.
class PushState {
 public:
  virtual ~PushState() = default;
  virtual client::ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(const std::string& rel_id) = 0;
  // The records of those of `paths` that have one, in no particular order.
  virtual client::ClientResult<std::vector<records::FileSyncMeta>> find_file_metas(
      const std::string& rel_id, const std::vector<std::string>& paths) {
    auto all = FENNDB_TRY(load_file_metas(rel_id));
    std::erase_if(all, [&](const records::FileSyncMeta& m) {
      return std::find(paths.begin(), paths.end(), m.path) == paths.end();
    });
    return all;
  }
  // One batch for the whole list; nothing for an empty one.
  virtual client::ClientResult<void> save_file_metas(const std::string& rel_id,
                                                     const std::vector<records::FileSyncMeta>& metas) = 0;
  // Success also when no record exists.
  virtual client::ClientResult<void> delete_file_meta(const std::string& rel_id, const std::string& path) = 0;
  // delete_file_meta of each path; stores that can write them together do.
  virtual client::ClientResult<void> delete_file_metas(const std::string& rel_id,
                                                       const std::vector<std::string>& paths) {
    for (const auto& p : paths) FENNDB_TRY(delete_file_meta(rel_id, p));
    return {};
  }
  // None for a missing, unreadable or corrupt document.
  virtual std::optional<records::SyncPathMigration> get_path_migration(const std::string& rel_id) = 0;
  virtual client::ClientResult<void> clear_path_migration(const std::string& rel_id) = 0;
  // The root the last pull reached; none when absent or unreadable.
  virtual std::optional<records::SyncCheckpoint> get_checkpoint(const std::string& rel_id) = 0;
  // The local root the last push found; none when absent or unreadable.
  virtual std::optional<records::SyncRootIdentity> get_root_identity(const std::string& rel_id) = 0;
  virtual client::ClientResult<void> set_root_identity(const records::SyncRootIdentity& identity) = 0;
  // Notes files this push put on the server (their paths and hashes) for
  // the next pull: a server change after the push can net them out of its
  // diff.
  virtual client::ClientResult<void> note_pushed(const std::string& rel_id,
                                                 const std::vector<records::PushedFile>& files) = 0;
};

}  // namespace fenndb::sync
