/*
 * Holds decoded nodes in a list ordered by when they were put, with a map from hash to list
 * position and a running total of charges; one mutex guards all three, and they change together.
 * put adds at the back and evicts from the front, while take moves the node out and drops its
 * item. put does not check that a node survives encoding, so btree_node_round_trips has to be
 * asked beforehand.
 */
#include "engine/btree_node_cache.h"

#include <algorithm>

#include "engine/binary_utils.h"

namespace fenndb::engine {

namespace {

// Names are nearly always ASCII: that is checked first, in one pass.
bool utf8(std::string_view s) {
  const bool ascii = std::ranges::all_of(s, [](char c) { return (c & 0x80) == 0; });
  return ascii || is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

bool btree_node_round_trips(const BTreeNode& node, size_t hash_len) {
  if (const auto* leaf = std::get_if<BTreeLeaf>(&node)) {
    return std::ranges::all_of(leaf->entries, [&](const ChildEntry& e) {
      return e.hash.size() == hash_len && utf8(e.name) &&
             (!e.content_type || (!e.content_type->empty() && utf8(*e.content_type)));
    });
  }
  const auto& in = std::get<BTreeInternal>(node);
  return in.children.size() == in.keys.size() + 1 &&
         std::ranges::all_of(in.children, [&](const Bytes& h) { return h.size() == hash_len; }) &&
         std::ranges::all_of(in.keys, [](const std::string& k) { return utf8(k); });
}

void BTreeNodeCache::erase_locked(std::map<Bytes, Order::iterator, KeyLess>::iterator it) {
  // The charge and the list position are both reached through the map entry, so that entry goes
  // last.
  bytes_ -= it->second->charge;
  order_.erase(it->second);
  by_hash_.erase(it);
}

void BTreeNodeCache::put(ByteView hash, uint64_t offset, size_t encoded_size, BTreeNode node) {
  const size_t charge = hash.size() + 2 * encoded_size + kBTreeNodeCacheEntryOverhead;
  std::lock_guard lock(mu_);
  // The old node goes before the size test, so a replacement too large to keep still leaves no
  // outdated node behind.
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) erase_locked(it);
  if (charge > capacity_) return;
  while (bytes_ + charge > capacity_ && !order_.empty()) {
    // List and map hold the same hashes, so the find succeeds. The loop ends at the latest with an
    // empty list, where the charge alone is known to fit.
    erase_locked(by_hash_.find(order_.front().hash));
  }
  order_.push_back(Item{Bytes(hash.begin(), hash.end()), offset, charge, std::move(node)});
  by_hash_.emplace(order_.back().hash, std::prev(order_.end()));
  bytes_ += charge;
}

std::optional<BTreeNode> BTreeNodeCache::take(ByteView hash, uint64_t offset) {
  std::lock_guard lock(mu_);
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return std::nullopt;
  std::optional<BTreeNode> out;
  if (it->second->offset == offset) out = std::move(it->second->node);
  erase_locked(it);
  return out;
}

void BTreeNodeCache::clear() {
  std::lock_guard lock(mu_);
  by_hash_.clear();
  order_.clear();
  bytes_ = 0;
}

size_t BTreeNodeCache::size_bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t BTreeNodeCache::entry_count() {
  std::lock_guard lock(mu_);
  return by_hash_.size();
}

}  // namespace fenndb::engine
