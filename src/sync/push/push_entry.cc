#include "sync/push/push_entry.h"

#include "sync/push/push_remote.h"
#include "sync/push/push_state_db.h"

namespace fenndb::sync {

client::ClientResult<PushResult> push_relationship(const client::StateDb& db,
                                                   const records::RemoteConnection& connection,
                                                   const records::SyncRelationship& rel,
                                                   std::shared_ptr<remote::HttpClient> http,
                                                   remote::JwtCache& tokens,
                                                   const std::vector<records::SyncRelationship>& all,
                                                   const PushReporter* reporter, ScanMode mode,
                                                   const std::atomic<bool>* stop, const ChangedPaths* changed) {
  RemotePushServer server(remote::RemoteClient(connection, std::move(http), tokens.slot(connection.id)));
  StateDbPushState state(db);
  return push_scan(server, state, rel, all, reporter, mode, stop, changed);
}

}  // namespace fenndb::sync
