#include "sync/replication_remote.h"

#include "sync/pull_remote.h"
#include "sync/push_entry.h"

namespace fenndb::sync {

client::ClientResult<PullResult> RemoteReplicationPasses::run_pull(const records::SyncRelationship& relationship,
                                                                   const records::RemoteConnection& connection,
                                                                   const std::vector<records::SyncRelationship>& all,
                                                                   const std::atomic<bool>* stop) {
  PullOptions options;
  options.stop = stop;
  return pull_relationship(db_, connection, relationship, all, http_, *tokens_, options);
}

client::ClientResult<PushResult> RemoteReplicationPasses::run_push(const records::SyncRelationship& relationship,
                                                                   const records::RemoteConnection& connection,
                                                                   const std::vector<records::SyncRelationship>& all,
                                                                   ScanMode mode, const std::atomic<bool>* stop) {
  PushReporter reporter{relationship.id, relationship.name, activity_.get(), events_};
  return push_relationship(db_, connection, relationship, http_, *tokens_, all, &reporter, mode, stop);
}

}  // namespace fenndb::sync
