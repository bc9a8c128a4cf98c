// BTreeNodeCache: decoded directory B-tree nodes kept between changes of a
// tree, so that the nodes one change writes are not read back and decoded
// again by the next (a large directory changed batch after batch rewrites
// most of its leaves each time).
//
// A node is kept with the log offset of the entry it was written as, and is
// handed out only for that offset: the caller looks the key up in the index
// first, so a node whose entry is gone, was rolled back or now lies
// elsewhere is read from the log as before. An entry is never rewritten in
// place, and its space is reused only after the index has left it, so an
// entry found at the kept offset holds exactly the bytes the node was
// encoded to. take() hands a node over and forgets it: a change always
// replaces the nodes it reads.
//
// Bounded: at most `capacity_bytes` of charge (twice the encoded size plus
// a fixed amount per node); the oldest kept nodes go first.
//
// Thread safety: every method may be called from any thread; one mutex,
// taken alone for a few steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "engine/btree_node.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// 16 MiB: the changed nodes of a few directories of many thousand children.
constexpr size_t kDefaultBTreeNodeCacheBytes = size_t{16} << 20;
constexpr size_t kBTreeNodeCacheEntryOverhead = 128;

// Whether decoding the encoding of `node` gives `node` back exactly: every
// hash is H bytes, names, keys and content types are UTF-8, and no content
// type is present but empty. Only such nodes may be kept.
bool btree_node_round_trips(const BTreeNode& node, size_t hash_len);

class BTreeNodeCache {
 public:
  explicit BTreeNodeCache(size_t capacity_bytes = kDefaultBTreeNodeCacheBytes)
      : capacity_(capacity_bytes) {}
  BTreeNodeCache(const BTreeNodeCache&) = delete;
  BTreeNodeCache& operator=(const BTreeNodeCache&) = delete;

  // Keeps `node`, written as the entry of `hash` at `offset` with an
  // encoding of `encoded_size` bytes, replacing what `hash` held. A node
  // charged more than the whole budget is not kept.
  void put(ByteView hash, uint64_t offset, size_t encoded_size, BTreeNode node);
  // The node kept under `hash` for `offset`, now forgotten; none when there
  // is none or it was kept for another offset (then it is dropped).
  std::optional<BTreeNode> take(ByteView hash, uint64_t offset);
  void clear();

  size_t size_bytes();
  size_t entry_count();

 private:
  struct Item {
    Bytes hash;
    uint64_t offset = 0;
    size_t charge = 0;
    BTreeNode node;
  };
  using Order = std::list<Item>;  // oldest first

  struct KeyLess {
    using is_transparent = void;
    bool operator()(ByteView a, ByteView b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  // REQUIRES: mu_ held.
  void erase_locked(std::map<Bytes, Order::iterator, KeyLess>::iterator it);

  const size_t capacity_;
  std::mutex mu_;
  Order order_;                                       // guarded by mu_
  std::map<Bytes, Order::iterator, KeyLess> by_hash_;  // guarded by mu_
  size_t bytes_ = 0;                                  // guarded by mu_
};

}  // namespace fenndb::engine
