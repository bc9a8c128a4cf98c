// The records of one push pass by remote path.
//
// A large tree's records are looked up once per walked entry and freed at
// the end of every pass, so they stay as loaded: one vector, indexed by a
// hash of the path, with no node or key copy per record and nothing sorted
// unless a walk in path order asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "records/state_records.h"

namespace fenndb::sync {

// A record keeps its place while the table lives: a record put again for
// its path is assigned in place, an erased one leaves its place empty until
// its path is put again, and records of new paths go to a list whose
// places never move. A pointer to a record therefore stays valid and names
// the record of one path.
//
// Not thread-safe; const members may be called from several threads at
// once while no one changes the table.
class PushRecords {
 public:
  PushRecords() = default;
  PushRecords(const PushRecords&) = delete;
  PushRecords& operator=(const PushRecords&) = delete;
  ~PushRecords();

  // Replaces the content with `loaded`; of two records of one path the
  // later one wins.
  void assign(std::vector<records::FileSyncMeta> loaded);
  void clear();

  // Null when the path has no record.
  const records::FileSyncMeta* find(std::string_view path) const;
  // find of each path into `out` (as many as the paths). A large tree's
  // lookups each wait for memory up to three times (slot, record, path);
  // asked together, the waits overlap.
  void find_each(std::span<const std::string_view> paths, std::span<const records::FileSyncMeta*> out) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // REQUIRES: the path has a record.
  const records::FileSyncMeta& at(std::string_view path) const;

  // Puts `meta` under meta.path, replacing a record of that path.
  void put(records::FileSyncMeta meta);
  // Returns whether the path had a record.
  bool erase(std::string_view path);

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Calls f(record) for every record, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < alive_.size(); ++i)
      if (alive_[i]) f(record(i));
  }
  // Every record, in path order.
  std::vector<const records::FileSyncMeta*> in_path_order() const;

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  const records::FileSyncMeta& record(size_t i) const { return i < loaded_.size() ? loaded_[i] : added_[i - loaded_.size()]; }
  records::FileSyncMeta& record(size_t i) { return i < loaded_.size() ? loaded_[i] : added_[i - loaded_.size()]; }
  // The slot holding the path's place, or the free slot where it belongs.
  size_t slot_of(std::string_view path) const { return slot_from(std::hash<std::string_view>{}(path), path); }
  size_t slot_from(size_t hash, std::string_view path) const;
  void rehash(size_t places);
  void release();

  std::vector<records::FileSyncMeta> loaded_;
  std::deque<records::FileSyncMeta> added_;
  std::vector<uint8_t> alive_;  // by place: loaded_ first, then added_
  std::vector<uint32_t> slots_;  // open addressing: a place, or kFree
  size_t live_ = 0;
};

}  // namespace fenndb::sync
