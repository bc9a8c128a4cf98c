/*
 * A recency list owns the items while a map finds them by key, and one byte total, changed
 * together with both under the mutex, drives eviction from the tail of the list.
 */
#include "engine/dir_content_cache.h"

namespace fenndb::engine {
void DirContentCache::put(ByteView key, ByteView content) {
  Item item{Bytes(key.begin(), key.end()), Bytes(content.begin(), content.end())};
  // Refused before insertion: otherwise eviction would empty the whole cache and then drop this
  // item as well.
  if (charge(item) > capacity_) return;
  auto lock = mu_.lock();
  if (!lock.ok()) return;
  if (auto it = by_key_.find(item.key); it != by_key_.end()) {
    bytes_ -= charge(*it->second);
    order_.erase(it->second);
    by_key_.erase(it);
  }
  bytes_ += charge(item);
  order_.push_front(std::move(item));
  by_key_.emplace(order_.front().key, order_.begin());
  evict_locked();
}

std::optional<Bytes> DirContentCache::get(ByteView key) {
  auto lock = mu_.lock();
  if (!lock.ok()) return std::nullopt;
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator held in the map stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->content;
}

void DirContentCache::evict_locked() {
  while (bytes_ > capacity_ && !order_.empty()) {
    const Item& last = order_.back();
    bytes_ -= charge(last);
    by_key_.erase(last.key);
    order_.pop_back();
  }
}

void DirContentCache::clear() {
  auto lock = mu_.lock();
  if (!lock.ok()) return;
  by_key_.clear();
  order_.clear();
  bytes_ = 0;
}

size_t DirContentCache::size_bytes() {
  auto lock = mu_.lock();
  return lock.ok() ? bytes_ : 0;
}

size_t DirContentCache::entry_count() {
  auto lock = mu_.lock();
  return lock.ok() ? order_.size() : 0;
}

}  // namespace fenndb::engine
