// What the pull pass needs of the server and of the state database, and
// nothing more: the layer above adapts the remote client and the state
// database to these, and tests hand in small fakes.
//
// Every call blocks; the pass runs on a blocking thread. Implementations
// need not be thread-safe: one pass uses one of each at a time (the chunk
// requests come from threads of the pass's own, never beside another call
// of the same object), except that a server whose chunk_requests_at_once
// is above 1 takes that many sync_chunks calls at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "platform/bytes.h"
#include "records/server_records.h"
#include "records/state_records.h"

namespace fenndb::sync {

// One fetched chunk, decoded, under the name the server gave it.
struct PulledChunk {
  std::string hash;
  Bytes data;
};

class PullServer {
 public:
  virtual ~PullServer() = default;

  // GET {base}/blobs/config.
  virtual client::ClientResult<records::BlobConfig> blob_config() = 0;

  // POST {base}/sync/diff with {"since_root_hash": <text or null>}. Errors
  // are Server errors whose texts begin "sync/diff request failed: ",
  // "sync/diff returned HTTP " or "failed to parse sync/diff response: ".
  virtual client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(
      const std::optional<std::string>& since_root_hash) = 0;

  // POST {base}/sync/chunks with {"hashes": [...]}, 1 to 2000 hashes, in
  // one request. `expected_bytes` is what the chunks asked for should hold
  // at the announced chunk size; `most_bytes` the most they may hold (no
  // chunk is longer than its file), which caps the answer. Errors
  // are Server errors whose texts begin "sync_chunks send: ", "sync_chunks
  // returned HTTP ", "sync_chunks parse: " or "sync_chunks base64 decode ";
  // any of them discards the whole answer.
  virtual client::ClientResult<std::vector<PulledChunk>> sync_chunks(const std::vector<std::string>& hashes,
                                                                     uint64_t expected_bytes,
                                                                     uint64_t most_bytes) = 0;

  // How many sync_chunks calls may run at once, each on its own thread.
  virtual size_t chunk_requests_at_once() const { return 1; }

  // POST {base}/files/query: whether the server holds, under `folder`, a
  // file at `path` whose content hash is `hash`.
  virtual client::ClientResult<bool> query_hashes(const std::string& folder, const std::string& path,
                                                  const std::string& hash) = 0;
};

class PullState {
 public:
  virtual ~PullState() = default;

  // The relationship's checkpoint; none when absent or unreadable.
  virtual std::optional<records::SyncCheckpoint> get_checkpoint(const std::string& relationship_id) = 0;
  virtual client::ClientResult<void> set_checkpoint(const records::SyncCheckpoint& checkpoint) = 0;

  // The pull's ledger of the relationship; none when absent or unreadable.
  virtual std::optional<records::PullLedger> get_pull_ledger(const std::string& relationship_id) = 0;
  virtual client::ClientResult<void> set_pull_ledger(const records::PullLedger& ledger) = 0;

  // Every record of the relationship, in no particular order.
  virtual client::ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(
      const std::string& relationship_id) = 0;
  // The record of one path; none when there is none. Stores that can read
  // one record without the others do.
  virtual client::ClientResult<std::optional<records::FileSyncMeta>> get_file_meta(
      const std::string& relationship_id, const std::string& path) {
    for (auto& m : FENNDB_TRY(load_file_metas(relationship_id)))
      if (m.path == path) return std::optional<records::FileSyncMeta>(std::move(m));
    return std::optional<records::FileSyncMeta>();
  }
  // Stores the records under their paths, replacing older ones, all or
  // none.
  virtual client::ClientResult<void> save_file_metas(const std::string& relationship_id,
                                                     const std::vector<records::FileSyncMeta>& metas) = 0;
  // Removes the record of `path`; success when there is none.
  virtual client::ClientResult<void> delete_file_meta(const std::string& relationship_id,
                                                      const std::string& path) = 0;
  // delete_file_meta of each path; stores that can write them together do.
  virtual client::ClientResult<void> delete_file_metas(const std::string& relationship_id,
                                                       const std::vector<std::string>& paths) {
    for (const auto& p : paths) FENNDB_TRY(delete_file_meta(relationship_id, p));
    return {};
  }
};

}  // namespace fenndb::sync
