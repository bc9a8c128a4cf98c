/*
 * Hands out free log regions by best fit, and finds such regions by scanning for the gaps between
 * live entries. A VoidMap keeps two indexes in step, one by offset and one by size, so a change to
 * one must reach the other. take_usable_void draws from that pair and tests each void against the
 * log region. The gap scan works on plain vectors instead: it filters spans, sorts them and sweeps
 * a cursor across them, and its result can go to replace_voids.
 */
#include "engine/void_map.h"

#include <algorithm>
#include <limits>

#include "engine/checked_math.h"
#include "engine/engine_logs.h"
#include "engine/format.h"
#include "engine/log_region.h"
#include "engine/radix_sort.h"
#include "platform/log.h"
#include "platform/memory_hint.h"

namespace fenndb::engine {
namespace {

// 64 bits wide so that std::min can compare it with a 64-bit gap before the narrowing cast.
constexpr uint64_t kMaxVoidSize = std::numeric_limits<uint32_t>::max();

}  // namespace

uint32_t min_split_remainder(uint16_t hash_algorithm) {
  return static_cast<uint32_t>(31 + hash_length(hash_algorithm));
}

void VoidMap::erase_from_size_set(uint32_t size, uint64_t offset) {
  auto it = by_size_.find(size);
  if (it == by_size_.end()) return;
  it->second.erase(offset);
  // take_void reads begin() of the set it finds without a check, so an emptied set must go.
  if (it->second.empty()) by_size_.erase(it);
}

void VoidMap::insert_void(uint64_t offset, uint32_t size) {
  if (size == 0) return;
  auto it = by_offset_.find(offset);
  if (it != by_offset_.end()) {
    if (it->second == size) return;
    // Without this the offset would stay listed under its old size too, and take_void could hand
    // it out twice.
    erase_from_size_set(it->second, offset);
  }
  by_offset_[offset] = size;
  by_size_[size].insert(offset);
}

void VoidMap::replace_voids(std::span<const Void> voids) {
  by_offset_.clear();
  by_size_.clear();
  for (const Void& v : voids) insert_void(v.offset, v.size);
}

std::optional<Void> VoidMap::take_void(uint32_t need) {
  auto fit = by_size_.lower_bound(need);
  if (fit == by_size_.end()) return std::nullopt;
  // Copied out first, because erase_from_size_set may erase the node that fit points to.
  const uint32_t size = fit->first;
  const uint64_t offset = *fit->second.begin();
  erase_from_size_set(size, offset);
  by_offset_.erase(offset);
  const uint32_t remainder = size - need;
  // With 32-byte hashes the limit is 63: a void of 300 and a need of 150 leave 150 as a new void,
  // while a need of 250 leaves 50, which is not recorded.
  if (remainder >= min_split_remainder(hash_algorithm_)) insert_void(offset + need, remainder);
  return Void{offset, size};
}

uint64_t VoidMap::total_void_bytes() const {
  uint64_t total = 0;
  for (const auto& [offset, size] : by_offset_) total += size;
  return total;
}

std::vector<Void> VoidMap::voids() const {
  std::vector<Void> out;
  out.reserve(by_offset_.size());
  for (const auto& [offset, size] : by_offset_) out.push_back({offset, size});
  return out;
}

std::optional<Void> take_usable_void(VoidMap& voids, uint32_t need, uint64_t wal_start,
                                     uint64_t wal_end, bool& took_any) {
  while (auto v = voids.take_void(need)) {
    took_any = true;
    // The test covers the void's full size, not just the needed bytes.
    if (in_log_region(v->offset, v->size, wal_start, wal_end)) return v;
    engine_log()->warn(
        "Discarding invalid void outside current WAL region before reuse void_offset={} "
        "void_size={} wal_start={} wal_end={}",
        v->offset, v->size, wal_start, wal_end);
  }
  return std::nullopt;
}

namespace {

std::optional<LiveSpan> live_span_of(uint64_t offset, uint32_t length, uint64_t wal_start,
                                     uint64_t wal_end) {
  if (in_log_region(offset, length, wal_start, wal_end)) return LiveSpan{offset, length};
  engine_log()->warn(
      "Skipping live KV entry outside current WAL region during void gap-scan offset={} "
      "total_length={} wal_start={} wal_end={}",
      offset, length, wal_start, wal_end);
  return std::nullopt;
}

// Example: wal_start 100 and spans (150, 50), (160, 10), (300, 20) give the voids (100, 50) and
// (200, 100). With no spans there are no voids.
std::vector<Void> gaps_between(std::vector<LiveSpan> spans, uint64_t wal_start) {
  // Only the offsets' order matters: equal offsets give the same gaps.
  radix_sort_by(spans, [](const LiveSpan& s) { return s.offset; });
  std::vector<Void> gaps;
  uint64_t cursor = wal_start;
  for (const LiveSpan& s : spans) {
    if (s.offset > cursor) {
      gaps.push_back({cursor, static_cast<uint32_t>(std::min(s.offset - cursor, kMaxVoidSize))});
    }
    // Spans may overlap or nest, so the cursor must not move back, or bytes of a longer earlier
    // span would count as free.
    cursor = std::max(cursor, saturating_add(s.offset, s.length));
  }
  return gaps;
}

// The gap scan over records of any form (each with offset, length and
// deleted()).
template <class Records>
std::vector<Void> gap_voids_of(const Records& records, uint64_t wal_start, uint64_t wal_end,
                               std::span<const LiveSpan> kept) {
  std::vector<LiveSpan> spans;
  reserve_for_writes(spans, records.size() + kept.size());
  for (const LiveSpan& k : kept) {
    if (in_log_region(k.offset, k.length, wal_start, wal_end)) spans.push_back(k);
  }
  for (const auto& e : records) {
    // Tested before the region check, so a tombstone outside the log raises no warning.
    if (e.deleted()) continue;
    if (auto span = live_span_of(e.offset, e.length, wal_start, wal_end)) spans.push_back(*span);
  }
  return gaps_between(std::move(spans), wal_start);
}

}  // namespace

std::optional<LiveSpan> live_span(const KvEntry& entry, uint64_t wal_start, uint64_t wal_end) {
  return live_span_of(entry.offset, entry.length, wal_start, wal_end);
}

std::vector<Void> gap_voids(std::span<const KvEntry> entries, uint64_t wal_start, uint64_t wal_end,
                            std::span<const LiveSpan> kept) {
  return gap_voids_of(entries, wal_start, wal_end, kept);
}

std::vector<Void> gap_voids(const PackedKvRecords& records, uint64_t wal_start, uint64_t wal_end,
                            std::span<const LiveSpan> kept) {
  return gap_voids_of(records.records, wal_start, wal_end, kept);
}

}  // namespace fenndb::engine
