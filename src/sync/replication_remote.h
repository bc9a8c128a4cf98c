// The passes of the runner over a server connection: the pull and the push
// of the relationship against its server through the shared HTTP client and
// token cache, with the state database, and the push's progress records
// going to the activity log and the event bus.
//
// Once the last pass under way ends, what the passes took is handed back:
// the state database's caches (merged documents, folder contents, B-tree
// nodes) are emptied and the
// allocator returns its free memory to the system, so an idle client stays
// small after a large pass.
//
// Thread safety: any number of passes at once (of different relationships).
#pragma once

#include <atomic>
#include <memory>

#include "client/event_bus.h"
#include "client/state_db.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "sync/activity.h"
#include "sync/replication.h"

namespace fenndb::sync {

class RemoteReplicationPasses final : public ReplicationPasses {
 public:
  RemoteReplicationPasses(client::StateDb db, std::shared_ptr<remote::HttpClient> http,
                          std::shared_ptr<remote::JwtCache> tokens, std::shared_ptr<ActivityLog> activity,
                          std::shared_ptr<client::EventBus> events)
      : db_(std::move(db)),
        http_(std::move(http)),
        tokens_(std::move(tokens)),
        activity_(std::move(activity)),
        events_(std::move(events)) {}

  client::ClientResult<PullResult> run_pull(const records::SyncRelationship& relationship,
                                            const records::RemoteConnection& connection,
                                            const std::vector<records::SyncRelationship>& all,
                                            const std::atomic<bool>* stop = nullptr) override;
  client::ClientResult<PushResult> run_push(const records::SyncRelationship& relationship,
                                            const records::RemoteConnection& connection,
                                            const std::vector<records::SyncRelationship>& all,
                                            ScanMode mode, const std::atomic<bool>* stop = nullptr,
                                            const ChangedPaths* changed = nullptr) override;

 private:
  client::StateDb db_;
  std::shared_ptr<remote::HttpClient> http_;
  std::shared_ptr<remote::JwtCache> tokens_;
  std::shared_ptr<ActivityLog> activity_;
  std::shared_ptr<client::EventBus> events_;
  std::atomic<int> passes_under_way_{0};

  friend class PassUnderWay;
};

}  // namespace fenndb::sync
