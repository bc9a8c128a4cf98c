/*
 * Rebuilds the free-region map from live entries and passes a copy of it to the key index. The
 * recover_voids overloads for spans and packed records share one template, and the one for a view
 * first collects its entries. The gap scan runs before the VoidMap lock is taken, so writers wait
 * only for the swap and its log line.
 */
#include "engine/void_recovery.h"

#include <algorithm>

#include "platform/log.h"

namespace fenndb::engine {

EngineResult<void> recover_voids(uint64_t wal_start, uint64_t wal_end, const KvReadView& view,
                                 SharedVoidMap& voids,
                                 std::span<const std::pair<uint64_t, uint64_t>> unparsed) {
  // This vector owns the entries during the call below, which sees them only through a span.
  const std::vector<KvEntry> entries = collect_all_kv_entries(view);
  return recover_voids(wal_start, wal_end, entries, voids, unparsed);
}

namespace {

// Stretches the scan could not parse, as spans that must stay taken.
std::vector<LiveSpan> unparsed_spans(uint64_t wal_start, uint64_t wal_end,
                                     std::span<const std::pair<uint64_t, uint64_t>> unparsed) {
  std::vector<LiveSpan> kept;
  for (auto [from, to] : unparsed) {
    // Only what lies in the log: a stretch past its end would otherwise
    // open a gap there, a void over bytes the log grows into later.
    from = std::max(from, wal_start);
    to = std::min(to, wal_end);
    // A span's length has 32 bits, so a stretch of 5,000,000,000 bytes becomes spans of
    // 4,294,967,295 and 705,032,705. One that is empty after clamping adds nothing.
    while (from < to) {
      const uint64_t n = std::min<uint64_t>(to - from, UINT32_MAX);
      kept.push_back({from, static_cast<uint32_t>(n)});
      from += n;
    }
  }
  return kept;
}

template <class Records>
EngineResult<void> recover_voids_of(uint64_t wal_start, uint64_t wal_end, const Records& records,
                                    SharedVoidMap& voids,
                                    std::span<const std::pair<uint64_t, uint64_t>> unparsed) {
  const std::vector<LiveSpan> kept = unparsed_spans(wal_start, wal_end, unparsed);
  const std::vector<Void> gaps = gap_voids(records, wal_start, wal_end, kept);
  auto lock = FENNDB_TRY(voids.lock.lock_write());
  // Drops whatever the map held, including voids inserted while the scan ran.
  voids.map.replace_voids(gaps);
  log::get("fenndb::engine::storage_engine")
      ->info(
          "Recovered voids via gap-scan after dirty startup void_count={} total_void_bytes={} "
          "wal_start={}",
          voids.map.count(), voids.map.total_void_bytes(), wal_start);
  return {};
}

}  // namespace

EngineResult<void> recover_voids(uint64_t wal_start, uint64_t wal_end,
                                 std::span<const KvEntry> entries, SharedVoidMap& voids,
                                 std::span<const std::pair<uint64_t, uint64_t>> unparsed) {
  return recover_voids_of(wal_start, wal_end, entries, voids, unparsed);
}

EngineResult<void> recover_voids(uint64_t wal_start, uint64_t wal_end,
                                 const PackedKvRecords& records, SharedVoidMap& voids,
                                 std::span<const std::pair<uint64_t, uint64_t>> unparsed) {
  return recover_voids_of(wal_start, wal_end, records, voids, unparsed);
}

std::optional<VoidTotals> sync_pending_voids(SharedVoidMap& voids, PoisonMutex& key_index_mutex,
                                             DiskKVStore& store) {
  std::vector<Void> copy;
  VoidTotals totals;
  {
    auto lock = voids.lock.lock_read();
    if (!lock.ok()) return std::nullopt;
    // Copy and totals come from one hold of the lock, so they describe the same state.
    copy = voids.map.voids();
    totals = {copy.size(), voids.map.total_void_bytes()};
  }
  auto lock = key_index_mutex.lock();
  // The map may change between the two locks; the key index gets the state as it was copied.
  if (lock.ok()) store.set_pending_voids(std::move(copy));
  return totals;
}

}  // namespace fenndb::engine
