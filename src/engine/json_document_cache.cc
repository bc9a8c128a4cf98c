/*
 * Moves documents out to a caller and back: take empties a slot but leaves it in the list and the
 * map, and put refills it, moves it to the front and trims from the back. bytes_ sums what the
 * slots count, empty ones included, while entries_ counts filled slots alone.
 */
#include "engine/json_document_cache.h"

#include <utility>

namespace fenndb::engine {

std::optional<std::list<JsonDocumentCache::Slot>::iterator> JsonDocumentCache::slot_of(
    const std::string& path, const Ticket* ticket) {
  // The drop count is compared before the iterator is followed, since after a drop it may point at
  // an erased node.
  if (ticket && ticket->slot_ && ticket->drops_ == drops_ && (*ticket->slot_)->path == path) {
    return *ticket->slot_;
  }
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return std::nullopt;
  return found->second;
}

std::optional<JsonDocumentCache::Entry> JsonDocumentCache::take(const std::string& path,
                                                                Ticket* ticket) {
  std::lock_guard guard(mutex_);
  auto found = by_path_.find(path);
  if (ticket) {
    ticket->slot_.reset();
    if (found != by_path_.end()) ticket->slot_ = found->second;
    ticket->drops_ = drops_;
  }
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

void JsonDocumentCache::put(std::string path, Entry entry, const Ticket* ticket) {
  size_t bytes = entry.document.memory_bytes() + entry.record.size() + path.size();
  if (entry.decoded) bytes += sizeof(FileRecord) + entry.record.size();
  std::lock_guard guard(mutex_);
  const std::optional<std::list<Slot>::iterator> found = slot_of(path, ticket);
  if (bytes > max_bytes_) {
    if (found) drop(*found);
    return;
  }
  if (found) {
    Slot& slot = **found;
    // take already subtracted an emptied slot from entries_; an entry being replaced is still
    // counted.
    if (!slot.entry) ++entries_;
    slot.entry = std::move(entry);
    // With bytes_ at 1000, a slot counting 20 and a new entry of 300, the total becomes 1280.
    bytes_ = bytes_ - slot.bytes + bytes;
    slot.bytes = bytes;
    lru_.splice(lru_.begin(), lru_, *found);
  } else {
    lru_.push_front(Slot{std::move(path), std::move(entry), bytes});
    // The key is a view, so it must come from the path inside the list node, not from the
    // moved-from argument.
    by_path_.emplace(lru_.front().path, lru_.begin());
    bytes_ += bytes;
    ++entries_;
  }
  trim();
}

void JsonDocumentCache::clear() {
  std::lock_guard guard(mutex_);
  // Tickets handed out before the clear stop matching and fall back to the map.
  drops_ += lru_.size();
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
  // The map's key views the node's path, so it goes before the node.
  by_path_.erase(it->path);
  lru_.erase(it);
  ++drops_;
}

// The slot just put is at the front and fits the bound by itself, so trimming stops before
// reaching it.
void JsonDocumentCache::trim() {
  while (bytes_ > max_bytes_) drop(std::prev(lru_.end()));
}

}  // namespace fenndb::engine
