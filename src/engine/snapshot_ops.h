// Snapshots of the file tree: named records of the head at one moment,
// stored as Snapshot entries (key-index type code 4) under snapshot_key of
// the name. The log keeps old content, so a snapshot keeps every file it saw
// reachable after later changes and deletions.
//
// Whether snapshots may be written is the lifecycle configuration's
// snapshot_writes_enabled, read on every call (lifecycle_ops.h).
//
// Thread safety: any thread. create_snapshot runs under the engine's write
// lock (re-entrant), so two creations never interleave: of two concurrent
// creations of one name exactly one writes a snapshot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/request_context.h"
#include "engine/snapshot_info.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// The snapshot entries' key-index type code (frozen).
constexpr uint8_t kSnapshotKvType = 4;

// Every snapshot not marked deleted, oldest first (equal times keep the
// index's order). Errors of the index and of decoding a snapshot entry are
// returned: one damaged entry fails the listing.
EngineResult<std::vector<SnapshotInfo>> list_snapshots(StorageEngine& engine);

// A snapshot of the current head named `name`, "type" defaulting to
// "manual" in `metadata`. When a snapshot already records the current head
// (under this name or another), that one is returned and nothing is written
// or sent. Otherwise the entry is written, the counters raised (writes,
// bytes written, snapshots) and "versions_created" sent on the context.
// Errors: SnapshotWritesDisabled when the lifecycle configuration turns
// writes off; AlreadyExists "Snapshot already exists: {name}" when a live
// snapshot of that name records another head; InvalidInput from
// encode_snapshot_info; IoError for a poisoned lock; errors of the index,
// the head read, the listing, the store and the commit, unchanged.
EngineResult<SnapshotInfo> create_snapshot(StorageEngine& engine, const RequestContext& context,
                                           std::string_view name,
                                           std::map<std::string, std::string> metadata);

// An automatic snapshot named auto_snapshot_name(reason, now) with
// {"type": "auto"}, at most one per minute per engine handle. Never fails:
// with writes disabled it logs the skip at debug level; within the minute
// (or when another thread claimed the slot) it does nothing; a failed
// creation is logged as a warning and frees the slot again.
void auto_snapshot(StorageEngine& engine, std::string_view reason);

}  // namespace fenndb::engine
