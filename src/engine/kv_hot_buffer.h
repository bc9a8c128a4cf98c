// The hot buffer of the key index: the index records newer than the bucket
// pages, tombstones included, at most one per key.
//
// Every change of the key index publishes a read view holding a copy of the
// hot buffer, so copying must be cheap: records and keys live in three flat
// arrays (records, one byte string of all keys, an open-addressing index),
// and a copy is three memcpy's however many records there are. Records are
// never removed one by one; the buffer is cleared or rebuilt whole.
//
// Thread safety: a plain value. The store's copy is guarded by the
// key-index mutex; a published copy is never modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/index_records.h"
#include "platform/bytes.h"

namespace fenndb::engine {

class KvHotBuffer {
 public:
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  bool contains(ByteView key) const { return index_of(key).has_value(); }
  std::optional<KvEntry> find(ByteView key) const;
  // The same without a copy of the key.
  std::optional<KvPlace> find_place(ByteView key) const;
  // Puts `entry` in, replacing the record of its key; true when the key was
  // new.
  bool insert_or_assign(const KvEntry& entry);
  // The same without a key of its own.
  bool insert_or_assign(ByteView key, const KvPlace& place);
  void clear();

  // Record i, 0 <= i < size(), in the order the keys first came in.
  KvEntry entry(size_t i) const;
  // Where record i points, without a copy of its key (key(i)).
  KvPlace place(size_t i) const;
  ByteView key(size_t i) const;
  std::vector<KvEntry> entries() const;

  // Changes with every change of the content, to a value no other buffer
  // of the process had (a copy carries it along; an empty new buffer has 0).
  // Equal stamps: equal content.
  uint64_t stamp() const { return stamp_; }

 private:
  struct Record {
    uint64_t key_at = 0;  // into keys_
    uint32_t key_len = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    uint8_t type_flags = 0;
  };

  static size_t hash_of(ByteView key);
  std::optional<size_t> index_of(ByteView key) const;
  void place(size_t record);  // REQUIRES: the index has a free slot
  void grow_index();

  std::vector<Record> records_;
  Bytes keys_;
  std::vector<uint32_t> index_;  // power-of-two size; 0 empty, else record + 1
  uint64_t stamp_ = 0;
};

// What a transaction's undo needs of each key it changed: the record the
// key had before its first change there (a tombstone too), or none. Keys
// live in one flat buffer, so remembering a key costs no allocation of its
// own.
class KvUndoFrame {
 public:
  size_t size() const { return had_.size(); }
  bool empty() const { return had_.empty(); }
  bool contains(ByteView key) const { return before_.contains(key); }
  // Notes `before` as the record of `key` unless the frame holds the key
  // already (its older record wins); true when it was new here.
  bool remember(ByteView key, const std::optional<KvPlace>& before);
  // Key i and what it had, 0 <= i < size(), in the order the keys came in.
  ByteView key(size_t i) const { return before_.key(i); }
  std::optional<KvPlace> before(size_t i) const;
  // The record indices ordered by key bytes.
  std::vector<size_t> sorted_by_key() const;

 private:
  KvHotBuffer before_;        // a key that had none holds a zero place
  std::vector<uint8_t> had_;  // per record: whether the key had one
};

}  // namespace fenndb::engine
