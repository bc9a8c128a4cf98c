// The push pass as its callers (runner, trigger and force-resync routes)
// start it: from the state database, the connection, the shared HTTP
// client and the token cache.
//
// Blocking: the pass blocks the calling thread on the disk and the network;
// run it on a blocking pool (asio::post to a thread_pool), never on an I/O
// thread.
#pragma once

#include <memory>
#include <vector>

#include "client/state_db.h"
#include "records/config_records.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "sync/push/push_scan.h"

namespace fenndb::sync {

client::ClientResult<PushResult> push_relationship(const client::StateDb& db,
                                                   const records::RemoteConnection& connection,
                                                   const records::SyncRelationship& rel,
                                                   std::shared_ptr<remote::HttpClient> http,
                                                   remote::JwtCache& tokens,
                                                   const std::vector<records::SyncRelationship>& all,
                                                   const PushReporter* reporter, ScanMode mode,
                                                   const std::atomic<bool>* stop = nullptr,
                                                   const ChangedPaths* changed = nullptr);

}  // namespace fenndb::sync
