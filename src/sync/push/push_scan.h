// One push pass of a relationship.
//
//   blob config -> local folder exists? -> recorded metas, pending migration
//   phase 1  walk (one thread)  -> inspect each entry: directory / filtered /
//            unchanged (lite: size + mtime) / queued file / queued symlink
//   phase 2  hash queued files (<= 4 workers, completion order)
//            -> equal hash: skip or refresh the record
//            -> no record: legacy path or migration move on the server
//            -> else into the current batch -> push_batched when full, every
//               100 processed entries and at the end
//   phase 3  symlinks after every file (<= 4 at once)
//   then     stale migration records, deletions (local_to_remote only),
//            clear the migration when nothing failed
//
// Single failures are counted in the result and the pass goes on; only the
// steps named in push_scan's comment end it with an error.
//
// Thread safety: one pass runs on the caller's thread (plus its workers);
// the server and state adapters must allow that.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "records/config_records.h"
#include "sync/push/push_format.h"
#include "sync/push/push_progress.h"
#include "sync/push/push_server.h"

namespace fenndb::sync {

struct PushResult {
  uint64_t files_pushed = 0;
  uint64_t files_skipped = 0;
  uint64_t files_failed = 0;
  uint64_t files_deleted = 0;
  uint64_t total_bytes = 0;
  uint64_t duration_ms = 0;
  std::vector<std::string> errors;
};

// The entries a lite pass looks at in place of the whole walk: the paths
// the watcher saw change. Each is stat'ed with the folders above it; a
// folder among them is walked, a gone one makes the records under it
// deletion candidates. When one of those folders is gone or no longer a
// folder, or a path migration is pending, or another folder stands at the
// root, the pass walks the whole tree after all.
using ChangedPaths = std::vector<std::filesystem::path>;

// A set `stop` ends the pass between entries, batches and deletions with
// the error "sync stopped"; what was sent and recorded before stays.
//
// Ends with an error when: the blob config cannot be fetched (or its chunk
// size is unusable), the local folder does not exist, the records cannot be
// loaded, the walk fails, push_batched or a metadata write fails. Whatever
// was written to the server and the state database before stays.
client::ClientResult<PushResult> push_scan(PushServer& server, PushState& state,
                                           const records::SyncRelationship& rel,
                                           const std::vector<records::SyncRelationship>& all,
                                           const PushReporter* reporter, ScanMode mode,
                                           const std::atomic<bool>* stop = nullptr,
                                           const ChangedPaths* changed = nullptr);

}  // namespace fenndb::sync
