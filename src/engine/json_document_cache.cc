#include "engine/json_document_cache.h"

#include <utility>

namespace fenndb::engine {

std::optional<JsonDocumentCache::Entry> JsonDocumentCache::take(const std::string& path) {
  std::lock_guard guard(mutex_);
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return std::nullopt;
  auto it = found->second;
  Entry out = std::move(it->entry);
  drop(it);
  return out;
}

void JsonDocumentCache::put(std::string path, Entry entry) {
  size_t bytes = entry.document.memory_bytes() + entry.record.size() + path.size();
  if (entry.decoded) bytes += sizeof(FileRecord) + entry.record.size();
  std::lock_guard guard(mutex_);
  if (auto found = by_path_.find(path); found != by_path_.end()) drop(found->second);
  if (bytes > max_bytes_) return;
  lru_.push_front(Slot{std::move(path), std::move(entry), bytes});
  by_path_.emplace(lru_.front().path, lru_.begin());
  bytes_ += bytes;
  while (bytes_ > max_bytes_) drop(std::prev(lru_.end()));
}

void JsonDocumentCache::clear() {
  std::lock_guard guard(mutex_);
  lru_.clear();
  by_path_.clear();
  bytes_ = 0;
}

size_t JsonDocumentCache::size() const {
  std::lock_guard guard(mutex_);
  return by_path_.size();
}

size_t JsonDocumentCache::bytes() const {
  std::lock_guard guard(mutex_);
  return bytes_;
}

void JsonDocumentCache::drop(std::list<Slot>::iterator it) {
  bytes_ -= it->bytes;
  by_path_.erase(it->path);
  lru_.erase(it);
}

}  // namespace fenndb::engine
