// One replication pass of a relationship by its direction: the pull first
// (all but push_only), then the push (all but pull_only). A failed pull ends
// the pass before any push; a failed push drops the pull's report (what the
// pull wrote stays). The pass logs nothing and records no activity.
//
// The passes themselves come through ReplicationPasses, so the runner can be
// driven by the real pull and push over a server connection or by a test
// double.
//
// Thread safety: a ReplicationPasses implementation must allow passes of
// different relationships at once; one relationship's passes never overlap
// (its sync lock). The calls block: run them on the blocking pool.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "client/client_error.h"
#include "records/config_records.h"
#include "sync/pull/pull.h"
#include "sync/push/push_format.h"
#include "sync/push/push_scan.h"

namespace fenndb::sync {

struct ReplicationResult {
  std::optional<PushResult> push;
  std::optional<PullResult> pull;
};

// A set `stop` ends a pass early, between files and batches; it then fails
// with "sync stopped" and keeps its checkpoint. `changed`, for a lite push,
// narrows it to those paths (push_scan.h).
class ReplicationPasses {
 public:
  virtual ~ReplicationPasses() = default;
  virtual client::ClientResult<PullResult> run_pull(const records::SyncRelationship& relationship,
                                                    const records::RemoteConnection& connection,
                                                    const std::vector<records::SyncRelationship>& all,
                                                    const std::atomic<bool>* stop = nullptr) = 0;
  virtual client::ClientResult<PushResult> run_push(const records::SyncRelationship& relationship,
                                                    const records::RemoteConnection& connection,
                                                    const std::vector<records::SyncRelationship>& all,
                                                    ScanMode mode, const std::atomic<bool>* stop = nullptr,
                                                    const ChangedPaths* changed = nullptr) = 0;
};

client::ClientResult<ReplicationResult> replicate_relationship(ReplicationPasses& passes,
                                                               const records::SyncRelationship& relationship,
                                                               const records::RemoteConnection& connection,
                                                               const std::vector<records::SyncRelationship>& all,
                                                               bool full, const std::atomic<bool>* stop = nullptr);

}  // namespace fenndb::sync
