/*
 * Stores records in numbered places and finds them through a hash table of place numbers with
 * linear probing. A place below loaded_.size() lies in loaded_, a higher one in added_, and alive_
 * has one flag for each place across both. Bulk loading fills loaded_, later puts of new paths
 * append to added_, and erasing only clears a flag. The slot count is a power of two and at least
 * twice the number of places, dead ones included, so each probe reaches a free slot.
 */
#include "sync/push/push_records.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>

namespace fenndb::sync {

using records::FileSyncMeta;

PushRecords::~PushRecords() { release(); }

// Emptying slots_ is what lets lookups and erase recognise an empty table and return before
// probing.
void PushRecords::release() {
  loaded_.clear();
  loaded_.shrink_to_fit();
  added_.clear();
  alive_.clear();
  slots_.clear();
  live_ = 0;
}

void PushRecords::clear() { release(); }

// Needs a non-empty table with a free slot, or the mask wraps or the loop never ends. With 16
// slots, hash 31 starts at 15 and moves on to 0. The slot found may name an erased place, so
// callers must check alive_.
size_t PushRecords::slot_from(size_t hash, std::string_view path) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    if (slots_[s] == kFree || record(slots_[s]).path == path) return s;
  }
}

// At most half the slots taken, so that a probe ends soon. An empty place
// is left out: its path, put again, gets a new one.
void PushRecords::rehash(size_t places) {
  // Nine places ask for 18 slots, which rounds up to 32.
  slots_.assign(std::bit_ceil(std::max<size_t>(16, places * 2)), kFree);
  for (size_t i = 0; i < alive_.size(); ++i)
    if (alive_[i]) slots_[slot_of(record(i).path)] = static_cast<uint32_t>(i);
}

void PushRecords::assign(std::vector<FileSyncMeta> loaded) {
  release();
  loaded_ = std::move(loaded);
  alive_.assign(loaded_.size(), 1);
  slots_.assign(std::bit_ceil(std::max<size_t>(16, loaded_.size() * 2)), kFree);
  for (size_t i = 0; i < loaded_.size(); ++i) {
    uint32_t& slot = slots_[slot_of(loaded_[i].path)];
    if (slot != kFree) {
      // The later record of a path takes the earlier one's place.
      loaded_[slot] = std::move(loaded_[i]);
      // For paths a, b, a, place 0 now holds the third record and place 2 is dead, leaving live_
      // at 2. No slot refers to place 2, and its record has been moved from.
      alive_[i] = 0;
      continue;
    }
    slot = static_cast<uint32_t>(i);
    ++live_;
  }
}

const FileSyncMeta* PushRecords::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const uint32_t place = slots_[slot_of(path)];
  return place != kFree && alive_[place] ? &record(place) : nullptr;
}

void PushRecords::find_each(std::span<const std::string_view> paths, std::span<const FileSyncMeta*> out) const {
  if (slots_.empty()) {
    std::fill(out.begin(), out.end(), nullptr);
    return;
  }
  // Works in groups of 16 with three rounds each: fetch the slots, fetch the path text, then
  // compare. 40 paths make groups of 16, 16 and 8.
  constexpr size_t kAhead = 16;
  const size_t mask = slots_.size() - 1;
  size_t hashes[kAhead];
  for (size_t from = 0; from < paths.size(); from += kAhead) {
    const size_t n = std::min(kAhead, paths.size() - from);
    for (size_t k = 0; k < n; ++k) {
      hashes[k] = std::hash<std::string_view>{}(paths[from + k]);
      __builtin_prefetch(&slots_[hashes[k] & mask]);
    }
    for (size_t k = 0; k < n; ++k) {
      // Only the first slot is looked at here. After a collision this fetches another record's
      // path, which costs time but not correctness, as the last round probes in full.
      const uint32_t place = slots_[hashes[k] & mask];
      if (place != kFree) __builtin_prefetch(record(place).path.data());
    }
    for (size_t k = 0; k < n; ++k) {
      const uint32_t place = slots_[slot_from(hashes[k], paths[from + k])];
      out[from + k] = place != kFree && alive_[place] ? &record(place) : nullptr;
    }
  }
}

const FileSyncMeta& PushRecords::at(std::string_view path) const {
  const FileSyncMeta* m = find(path);
  if (!m) throw std::out_of_range("no record of " + std::string(path));
  return *m;
}

void PushRecords::put(FileSyncMeta meta) {
  // Must come before the slot reference is taken, because rehash refills slots_. It also creates
  // the first 16 slots, and the ninth place grows them to 32.
  if ((alive_.size() + 1) * 2 > slots_.size()) rehash(alive_.size() + 1);
  uint32_t& slot = slots_[slot_of(meta.path)];
  if (slot != kFree) {
    if (!alive_[slot]) ++live_;
    alive_[slot] = 1;
    record(slot) = std::move(meta);
    return;
  }
  // The new place number is the length of alive_ before it grows, which keeps it in step with
  // added_.
  slot = static_cast<uint32_t>(alive_.size());
  added_.push_back(std::move(meta));
  alive_.push_back(1);
  ++live_;
}

bool PushRecords::erase(std::string_view path) {
  if (slots_.empty()) return false;
  const uint32_t place = slots_[slot_of(path)];
  if (place == kFree || !alive_[place]) return false;
  // The place stays with its path, empty, so that no probe is cut short.
  alive_[place] = 0;
  --live_;
  return true;
}

std::vector<const FileSyncMeta*> PushRecords::in_path_order() const {
  std::vector<const FileSyncMeta*> out;
  out.reserve(live_);
  for_each([&](const FileSyncMeta& m) { out.push_back(&m); });
  // Only pointers are sorted, so the records keep their places.
  std::sort(out.begin(), out.end(), [](const FileSyncMeta* a, const FileSyncMeta* b) { return a->path < b->path; });
  return out;
}

}  // namespace fenndb::sync
