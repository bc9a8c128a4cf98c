/*
 * Runs a pull against the real server and state database by fitting both to the ports the pass
 * works with. The server calls forward to one remote client, and just the chunk fetch reshapes its
 * answer. The entry point at the end builds the client and both adapters, then hands them to the
 * pass.
 */
#include "sync/pull/pull_remote.h"

#include <algorithm>
#include <cstdint>

#include "sync/pull/pull_state_db.h"

namespace fenndb::sync {

client::ClientResult<records::BlobConfig> RemotePullServer::blob_config() { return client_.get_blob_config(); }

client::ClientResult<records::RemoteSyncDiffResponse> RemotePullServer::sync_diff(
    const std::optional<std::string>& since_root_hash) {
  return client_.sync_diff(since_root_hash);
}

// The expected size goes unused; with `most_bytes` at 5000 the cap is 5000, unless
// kChunkFetchMaxBytes is lower.
client::ClientResult<std::vector<PulledChunk>> RemotePullServer::sync_chunks(const std::vector<std::string>& hashes,
                                                                             uint64_t, uint64_t most_bytes) {
  // The pass already cut the request by count and bytes; a chunk size of 0
  // keeps the remote client from cutting it again. The answer is capped by
  // what the files can hold, and never above the slice's budget.
  remote::ChunkFetch fetch =
      client_.fetch_chunks(hashes, 0, std::min<uint64_t>(most_bytes, remote::kChunkFetchMaxBytes));
  // Tested before the chunks are read: any that arrived along with an error are dropped, as the
  // port demands.
  if (fetch.error) return *fetch.error;
  std::vector<PulledChunk> out;
  out.reserve(fetch.chunks.size());
  // One entry per chunk received, in the order received, so its hash and not its position tells
  // which one it is.
  for (auto& c : fetch.chunks) out.push_back({std::move(c.hash), std::move(c.data)});
  return out;
}

client::ClientResult<bool> RemotePullServer::query_hashes(const std::string& folder, const std::string& path,
                                                          const std::string& hash) {
  return client_.query_hashes(folder, path, hash);
}

client::ClientResult<PullResult> pull_relationship(const client::StateDb& state,
                                                   const records::RemoteConnection& connection,
                                                   const records::SyncRelationship& relationship,
                                                   const std::vector<records::SyncRelationship>& relationships,
                                                   std::shared_ptr<remote::HttpClient> http_client,
                                                   remote::JwtCache& jwt_cache, const PullOptions& options) {
  // The token slot is picked by connection id, not by relationship.
  const remote::RemoteClient client(connection, std::move(http_client), jwt_cache.slot(connection.id));
  RemotePullServer server(client);
  StateDbPullState pull_state(state);
  return pull_relationship(server, pull_state, relationship, relationships, options);
}

}  // namespace fenndb::sync
