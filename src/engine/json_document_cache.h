// JsonDocumentCache: the documents a caller keeps patching (the client's
// state buckets), kept split (split_json_document.h) between patches so
// that a patch neither reads nor parses the stored document again.
//
// Each entry is tied to the exact bytes of the file record it was stored
// under. A patch takes the entry out, uses it only when the record now at
// the path is byte for byte that record (so the content is the one the
// entry stands for, whoever wrote since and whatever transaction was
// abandoned): the key index naming the place the record was stored at
// proves that without a read, else the record is read and compared. It
// puts the merged document back only once its own commit has succeeded.
// Anything else is a miss: the document is read and parsed from the store
// as without a cache.
//
// Bounded by `max_bytes` of kept documents (least recently used dropped
// first).
//
// Thread safety: any thread; one internal mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/file_record.h"
#include "engine/split_json_document.h"
#include "engine/storage_engine.h"
#include "platform/bytes.h"

namespace fenndb::engine {

class JsonDocumentCache {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  struct Entry {
    Bytes record;               // the file record's entry value
    uint8_t record_version = 0;  // and its entry_version
    SplitJsonDocument document;
    // The record `record` stands for, when its writer had it at hand.
    std::optional<FileRecord> decoded = std::nullopt;
    // Where `record` lay in the log of `engine` once stored: the key index
    // naming the same place in the same engine proves it is still there,
    // with no read of the log.
    std::weak_ptr<const StorageEngine> engine = {};
    std::optional<StorageEngine::EntryPlace> place = std::nullopt;
  };

  explicit JsonDocumentCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  JsonDocumentCache(const JsonDocumentCache&) = delete;
  JsonDocumentCache& operator=(const JsonDocumentCache&) = delete;

 private:
  struct Slot {
    std::string path;
    std::optional<Entry> entry;  // none once taken
    size_t bytes = 0;            // counted in bytes_
  };

 public:
  // Where a take found its path's slot, so that the put after it need not
  // look the path up again: good while no slot has been dropped since.
  class Ticket {
    friend class JsonDocumentCache;
    std::optional<std::list<Slot>::iterator> slot_;
    uint64_t drops_ = 0;
  };

  // Removes and returns the entry of `path` (a normalised path). The path's
  // slot stays, empty, for the put that usually follows; `ticket`, when
  // given, is where it is.
  std::optional<Entry> take(const std::string& path, Ticket* ticket = nullptr);
  // Keeps `entry` for `path`, replacing any other; drops the least recently
  // used entries beyond the bound (a single entry above it is not kept).
  // `ticket`: from a take of the same path, or none.
  void put(std::string path, Entry entry, const Ticket* ticket = nullptr);
  void clear();

  size_t size() const;
  size_t bytes() const;

 private:
  // The slot of `path`, by `ticket` when it still holds, else looked up.
  // REQUIRES: mutex_ held.
  std::optional<std::list<Slot>::iterator> slot_of(const std::string& path, const Ticket* ticket);
  void drop(std::list<Slot>::iterator it);  // REQUIRES: mutex_ held
  void trim();                              // REQUIRES: mutex_ held

  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Slot> lru_;  // most recently used first; guarded by mutex_
  // Keyed by the path its slot holds (list nodes stay put).
  std::unordered_map<std::string_view, std::list<Slot>::iterator> by_path_;  // guarded by mutex_
  size_t bytes_ = 0;    // guarded by mutex_
  size_t entries_ = 0;  // slots holding an entry; guarded by mutex_
  uint64_t drops_ = 0;  // slots dropped so far (tickets older than that may dangle); guarded by mutex_
};

}  // namespace fenndb::engine
