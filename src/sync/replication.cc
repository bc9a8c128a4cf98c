/*
 * Runs the pull and then the push of one relationship as its direction allows; FENNDB_TRY returns
 * the first failure at once, and a side that did not run stays nullopt in the result.
 */
#include "sync/replication.h"

namespace fenndb::sync {

client::ClientResult<ReplicationResult> replicate_relationship(ReplicationPasses& passes,
                                                               const records::SyncRelationship& relationship,
                                                               const records::RemoteConnection& connection,
                                                               const std::vector<records::SyncRelationship>& all,
                                                               bool full, const std::atomic<bool>* stop) {
  using records::SyncDirection;
  ReplicationResult result;
  if (relationship.direction != SyncDirection::kPushOnly) {
    result.pull = FENNDB_TRY(passes.run_pull(relationship, connection, all, stop));
  }
  if (relationship.direction == SyncDirection::kPullOnly) return result;
  // No changed paths are passed, so even a lite push is not narrowed here.
  result.push = FENNDB_TRY(passes.run_push(relationship, connection, all, full ? ScanMode::kFull : ScanMode::kLite, stop));
  return result;
}

}  // namespace fenndb::sync
