// DirContentCache: directory contents by content key, kept in memory so
// that the directories read on every store (the root and those near it) are
// not read from the log again.
//
// A content never changes under its key, so a cached content is never stale
// and dropping one is always safe. The cache is bounded: it holds at most
// `capacity_bytes` of keys and contents (plus a small fixed charge per
// entry) and evicts the least recently used contents to stay within it. A
// content larger than the whole budget is not kept.
//
// Thread safety: every method may be called from any thread; one mutex,
// taken alone for a few steps. While it is poisoned, get() finds nothing
// and put() keeps nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <map>
#include <optional>

#include "engine/lock_utils.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// 32 MiB: a few hundred full flat directories.
constexpr size_t kDefaultDirContentCacheBytes = size_t{32} << 20;
// What one entry costs beyond its key and content bytes.
constexpr size_t kDirContentCacheEntryOverhead = 96;

class DirContentCache {
 public:
  explicit DirContentCache(size_t capacity_bytes = kDefaultDirContentCacheBytes)
      : capacity_(capacity_bytes) {}
  DirContentCache(const DirContentCache&) = delete;
  DirContentCache& operator=(const DirContentCache&) = delete;

  // cache_dir_content: adds the content of `key`, or replaces it, as the most
  // recently used; evicts the least recently used ones beyond the budget.
  void put(ByteView key, ByteView content);
  // cached_dir_content: a copy of the content of `key`, now the most
  // recently used, or none.
  std::optional<Bytes> get(ByteView key);

  // Drops every entry (a client at rest gives its memory back).
  void clear();
  size_t size_bytes();  // the charge of what is held now
  size_t entry_count();
  size_t capacity_bytes() const { return capacity_; }

 private:
  struct Item {
    Bytes key;
    Bytes content;
  };
  using Order = std::list<Item>;  // most recently used first

  struct KeyLess {
    using is_transparent = void;
    bool operator()(ByteView a, ByteView b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  static size_t charge(const Item& item) {
    return item.key.size() + item.content.size() + kDirContentCacheEntryOverhead;
  }
  // REQUIRES: mu_ held.
  void evict_locked();

  const size_t capacity_;
  PoisonMutex mu_;
  Order order_;                                       // guarded by mu_
  std::map<Bytes, Order::iterator, KeyLess> by_key_;  // guarded by mu_
  size_t bytes_ = 0;                                  // guarded by mu_
};

}  // namespace fenndb::engine
