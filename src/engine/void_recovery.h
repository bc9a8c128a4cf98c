// Rebuilding the engine's voids from the log after a dirty startup, and
// handing them to the key index so that the hot tail carries them.
//
// Both steps keep to the engine's lock order without nesting: the caller
// reads wal_start and wal_end under the writer lock and releases it before
// recover_voids; sync_pending_voids releases the VoidMap lock before it takes
// the key-index mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/disk_kv_store.h"
#include "engine/engine_error.h"
#include "engine/kv_read_view.h"
#include "engine/lock_utils.h"
#include "engine/void_map.h"

namespace fenndb::engine {

// recover_voids: replaces the VoidMap with the gaps between the live records
// of `view` in [wal_start, wal_end) (wal_start from the writer's header,
// wal_end its position) and logs the result. A poisoned VoidMap lock gives
// IoError "poisoned lock: another task failed inside" and leaves the map as
// it was. The key index's pending voids are not touched: sync_pending_voids
// follows. Stretches in `unparsed` (damage the log scan could not read as
// entries) are never freed: they may still hold data.
EngineResult<void> recover_voids(uint64_t wal_start, uint64_t wal_end, const KvReadView& view,
                                 SharedVoidMap& voids,
                                 std::span<const std::pair<uint64_t, uint64_t>> unparsed = {});
// The same from the index's records themselves (tombstones are passed
// over), when the caller holds them already: a rebuild.
EngineResult<void> recover_voids(uint64_t wal_start, uint64_t wal_end,
                                 std::span<const KvEntry> entries, SharedVoidMap& voids,
                                 std::span<const std::pair<uint64_t, uint64_t>> unparsed = {});
// The same from records whose keys lie in one buffer (a rebuild's).
EngineResult<void> recover_voids(uint64_t wal_start, uint64_t wal_end,
                                 const PackedKvRecords& records, SharedVoidMap& voids,
                                 std::span<const std::pair<uint64_t, uint64_t>> unparsed = {});

struct VoidTotals {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// sync_pending_voids: copies the VoidMap (ascending offsets) into the key
// index's pending voids with set_pending_voids; nothing is written to the
// file. Returns the number and bytes of the voids for the engine's void
// counters, also when the key-index mutex is poisoned (then the hand-over is
// skipped). None, with nothing done, when the VoidMap lock is poisoned.
// Never fails.
std::optional<VoidTotals> sync_pending_voids(SharedVoidMap& voids, PoisonMutex& key_index_mutex,
                                             DiskKVStore& store);

}  // namespace fenndb::engine
