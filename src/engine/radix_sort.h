// A stable least-significant-digit radix sort on an unsigned 64-bit key, for
// the large in-memory sorts of a rebuild (index records by key prefix, log
// spans by offset), where a comparison sort costs several times as much.
//
// Eleven bits a pass, only as many passes as the largest key needs, and a
// pass over a digit that every item shares is skipped: small keys (offsets)
// take only the passes their bits need. Pure function of its input;
// allocates one buffer of the input's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/memory_hint.h"

namespace fenndb::engine {

template <typename T, typename KeyOf>
void radix_sort_by(std::vector<T>& items, KeyOf key_of) {
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  if (items.size() < 2) return;
  uint64_t largest = 0;
  for (const T& it : items) largest = std::max(largest, static_cast<uint64_t>(key_of(it)));
  std::vector<T> other;
  resize_for_writes(other, items.size());
  std::vector<size_t> count(kBuckets);
  for (unsigned shift = 0; shift < 64 && (largest >> shift) != 0; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const T& it : items) ++count[(static_cast<uint64_t>(key_of(it)) >> shift) & (kBuckets - 1)];
    if (std::find(count.begin(), count.end(), items.size()) != count.end()) continue;
    size_t sum = 0;
    for (size_t& c : count) sum += std::exchange(c, sum);
    for (T& it : items) other[count[(static_cast<uint64_t>(key_of(it)) >> shift) & (kBuckets - 1)]++] = std::move(it);
    items.swap(other);
  }
}

}  // namespace fenndb::engine
