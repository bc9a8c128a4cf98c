#include "engine/json_document_cache.h"

#include <utility>

namespace fenndb::engine {

std::optional<JsonDocumentCache::Entry> JsonDocumentCache::take(const std::string& path) {
  std::lock_guard guard(mutex_);
  auto found = by_path_.find(path);
  if (found == by_path_.end() || !found->second->entry) return std::nullopt;
  Slot& slot = *found->second;
  std::optional<Entry> out = std::move(slot.entry);
  slot.entry.reset();
  --entries_;
  // An empty slot still counts its path, so that slots never put back are
  // dropped in their turn.
  bytes_ -= slot.bytes;
  slot.bytes = slot.path.size();
  bytes_ += slot.bytes;
  return out;
}

void JsonDocumentCache::put(std::string path, Entry entry) {
  size_t bytes = entry.document.memory_bytes() + entry.record.size() + path.size();
  if (entry.decoded) bytes += sizeof(FileRecord) + entry.record.size();
  std::lock_guard guard(mutex_);
  auto found = by_path_.find(path);
  if (bytes > max_bytes_) {
    if (found != by_path_.end()) drop(found->second);
    return;
  }
  if (found != by_path_.end()) {
    Slot& slot = *found->second;
    if (!slot.entry) ++entries_;
    slot.entry = std::move(entry);
    bytes_ = bytes_ - slot.bytes + bytes;
    slot.bytes = bytes;
    lru_.splice(lru_.begin(), lru_, found->second);
  } else {
    lru_.push_front(Slot{std::move(path), std::move(entry), bytes});
    by_path_.emplace(lru_.front().path, lru_.begin());
    bytes_ += bytes;
    ++entries_;
  }
  trim();
}

void JsonDocumentCache::clear() {
  std::lock_guard guard(mutex_);
  lru_.clear();
  by_path_.clear();
  bytes_ = 0;
  entries_ = 0;
}

size_t JsonDocumentCache::size() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

size_t JsonDocumentCache::bytes() const {
  std::lock_guard guard(mutex_);
  return bytes_;
}

void JsonDocumentCache::drop(std::list<Slot>::iterator it) {
  bytes_ -= it->bytes;
  if (it->entry) --entries_;
  by_path_.erase(it->path);
  lru_.erase(it);
}

void JsonDocumentCache::trim() {
  while (bytes_ > max_bytes_) drop(std::prev(lru_.end()));
}

}  // namespace fenndb::engine
