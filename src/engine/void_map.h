// Free regions of the log ("voids") that later chunk entries may reuse.
//
// A VoidMap keeps every void twice: by offset, and grouped by size for a
// best-fit search. Voids are never merged with neighbours and never checked
// against each other for overlap; whoever reads them back (the hot tail, the
// reuse in store_entry) checks them against the log region instead.
//
// Thread safety: none of its own. The engine keeps its VoidMap in a
// SharedVoidMap, behind the VoidMap lock, last in the engine's lock order
// (head lock, writer lock, key-index mutex, VoidMap lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "engine/index_records.h"
#include "engine/lock_utils.h"
#include "engine/packed_records.h"

namespace fenndb::engine {

// The smallest remainder take_void keeps as a new void: 31 + H, the size of
// an entry with an empty key and value (63 for 32-byte hashes, 95 for 64).
uint32_t min_split_remainder(uint16_t hash_algorithm);

class VoidMap {
 public:
  // REQUIRES: hash_algorithm is 1 to 5.
  explicit VoidMap(uint16_t hash_algorithm) : hash_algorithm_(hash_algorithm) {}

  // Records (offset, size); size 0 is ignored. An offset already present
  // takes the new size.
  void insert_void(uint64_t offset, uint32_t size);
  // Empties the map, then inserts each void in order.
  void replace_voids(std::span<const Void> voids);
  // Best fit: removes the void of the smallest size >= need (of those, the
  // lowest offset) and returns it whole, (offset, size before any split).
  // When size - need >= min_split_remainder, (offset + need, size - need)
  // stays as a void. None, and nothing changes, when no void is big enough.
  std::optional<Void> take_void(uint32_t need);

  uint64_t total_void_bytes() const;
  size_t count() const { return by_offset_.size(); }
  // Every void in ascending offset order.
  std::vector<Void> voids() const;

 private:
  void erase_from_size_set(uint32_t size, uint64_t offset);

  uint16_t hash_algorithm_;
  std::map<uint64_t, uint32_t> by_offset_;
  std::map<uint32_t, std::set<uint64_t>> by_size_;  // never holds an empty set
};

// The engine's VoidMap and the reader-writer lock that guards it.
struct SharedVoidMap {
  explicit SharedVoidMap(uint16_t hash_algorithm) : map(hash_algorithm) {}

  PoisonSharedMutex lock;
  VoidMap map;  // guarded by lock
};

// Reuse as store_entry does it, under the VoidMap lock held for writing:
// takes best-fit voids for `need` bytes until one lies in the log region
// [wal_start, wal_end) and returns it. Each void that fails the region rule
// is dropped for good with a warning. `took_any` becomes true when any void
// left the map (used or dropped): the caller then hands the map to the key
// index as its pending voids.
std::optional<Void> take_usable_void(VoidMap& voids, uint32_t need, uint64_t wal_start,
                                     uint64_t wal_end, bool& took_any);

// Where a live index entry lies in the log.
struct LiveSpan {
  uint64_t offset = 0;
  uint32_t length = 0;
  bool operator==(const LiveSpan&) const = default;
};

// The span of an index entry when it lies in the log region; otherwise none,
// with a warning.
std::optional<LiveSpan> live_span(const KvEntry& entry, uint64_t wal_start, uint64_t wal_end);

// The gap scan: the voids between the spans of the live entries (tombstones
// and entries outside the log region left out), starting at wal_start. No
// void follows the last span: the log goes on there. A gap longer than
// 4,294,967,295 bytes gives a void of exactly that size at its start.
// `kept` are stretches that must not be freed although no entry covers
// them (bytes a scan could not parse may still hold data).
std::vector<Void> gap_voids(std::span<const KvEntry> entries, uint64_t wal_start, uint64_t wal_end,
                            std::span<const LiveSpan> kept = {});
// The same over records whose keys lie in one buffer (a rebuild's).
std::vector<Void> gap_voids(const PackedKvRecords& records, uint64_t wal_start, uint64_t wal_end,
                            std::span<const LiveSpan> kept = {});

}  // namespace fenndb::engine
