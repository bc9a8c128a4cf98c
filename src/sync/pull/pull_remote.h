// PullServer over the remote client of the relationship's connection, and
// the pass as its callers run it: from the connection record, the shared
// HTTP client, the token cache and the state database.
//
// Thread safety: blocks on the network and the disk; run on the blocking
// pool. One adapter per pass.
#pragma once

#include <memory>
#include <vector>

#include "client/state_db.h"
#include "records/config_records.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "remote/remote_client.h"
#include "sync/pull/pull.h"
#include "sync/pull/pull_ports.h"

namespace fenndb::sync {

class RemotePullServer final : public PullServer {
 public:
  explicit RemotePullServer(const remote::RemoteClient& client) : client_(client) {}

  client::ClientResult<records::BlobConfig> blob_config() override;
  client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(
      const std::optional<std::string>& since_root_hash) override;
  client::ClientResult<std::vector<PulledChunk>> sync_chunks(const std::vector<std::string>& hashes,
                                                             uint64_t expected_bytes, uint64_t most_bytes) override;
  // The remote client sends on a thread-safe HTTP client: while one answer
  // is decoded and checked, the server works on the next.
  size_t chunk_requests_at_once() const override { return 2; }
  client::ClientResult<bool> query_hashes(const std::string& folder, const std::string& path,
                                          const std::string& hash) override;

 private:
  const remote::RemoteClient& client_;
};

// One pull pass of `relationship` against the server of `connection`.
client::ClientResult<PullResult> pull_relationship(const client::StateDb& state,
                                                   const records::RemoteConnection& connection,
                                                   const records::SyncRelationship& relationship,
                                                   const std::vector<records::SyncRelationship>& relationships,
                                                   std::shared_ptr<remote::HttpClient> http_client,
                                                   remote::JwtCache& jwt_cache,
                                                   const PullOptions& options = {});

}  // namespace fenndb::sync
