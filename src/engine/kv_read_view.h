// The key index as lookups see it: an immutable snapshot of the hot buffer
// and of the bucket pages, published by DiskKVStore after every change.
//
// A KvReadView is never modified once published. The store swaps a new one
// into the shared KvReadViewCell; a reader loads the current one and keeps a
// reference for as long as it uses it, so it always sees one whole view: every
// record published before it loaded, none published after. Pages that did not
// change are shared between consecutive views.
//
// Thread safety: KvReadViewCell::load and store may run on any threads at
// once; loading never waits for the key-index mutex or a flush. The lookup and
// listing functions only read a view.
//
// The cell guards its pointer with a mutex of its own, held only to copy or
// swap the pointer (never while a view is built or freed). The atomic
// shared_ptr of libstdc++ 12 releases its internal lock with relaxed order
// in load(), which does not order the pointer read before the next store; a
// plain mutex is as cheap here and correct.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/index_records.h"
#include "engine/kv_hot_buffer.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// One bucket page, P bytes as last read from or written to the file, with
// the verdict of its check, taken once when it was read or written.
struct KvPageImage {
  Bytes bytes;
  std::optional<size_t> slot_count;  // none when the page fails its check
};
using KvPageBuffer = std::shared_ptr<const KvPageImage>;
using KvPageList = std::vector<KvPageBuffer>;

// Checks `bytes` as a page of H-byte hashes.
KvPageBuffer make_page_image(Bytes bytes, size_t hash_len);

// The hot buffer of a view comes in two parts, so that publishing after an
// insert copies only the few records since the last whole copy: `base`, a
// copy shared by consecutive views, and `hot`, the records changed since,
// which take precedence over it. Together they are the store's hot buffer,
// in its order: base's records, then hot's records of keys base lacks.
struct KvReadView {
  KvHotBuffer hot;                          // newer than base
  std::shared_ptr<const KvPageList> pages;  // one buffer per bucket, in bucket order
  uint64_t bucket_count = 0;
  uint16_t hash_algorithm = 1;
  std::shared_ptr<const KvHotBuffer> base;  // may be null: nothing
};

// The shared cell through which the store publishes and readers load views.
// The engine and its DiskKVStore hold the same cell.
class KvReadViewCell {
 public:
  explicit KvReadViewCell(std::shared_ptr<const KvReadView> first) : view_(std::move(first)) {}
  KvReadViewCell(const KvReadViewCell&) = delete;
  KvReadViewCell& operator=(const KvReadViewCell&) = delete;

  std::shared_ptr<const KvReadView> load() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  // The replaced view is freed when its last reader lets go of it, outside
  // the cell's mutex.
  void store(std::shared_ptr<const KvReadView> view) {
    {
      std::lock_guard lock(mu_);
      view_.swap(view);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const KvReadView> view_;  // guarded by mu_
};

// The live record of `key`, or none (absent, or a tombstone). A tombstone in
// the hot buffer hides a live slot in the pages. A page that fails its check
// contributes nothing.
std::optional<KvEntry> kv_lookup(const KvReadView& view, ByteView key);
// As kv_lookup, but a tombstone is returned too.
std::optional<KvEntry> kv_lookup_raw(const KvReadView& view, ByteView key);

// The live records whose type code (bits 0 to 3) is `type_code`: page slots
// not overridden by the hot buffer in bucket and slot order, then hot-buffer
// records in the map's order. Tombstones never appear; pages that fail their
// check are passed over.
std::vector<KvEntry> collect_kv_entries_of_type(const KvReadView& view, uint8_t type_code);
// The same listing without copies and in parts, so that parts can be listed
// at once: a record's key points into the view (a page or the hot buffer)
// and is valid while the view is held. The page records of pages
// [first_page, end_page) in bucket and slot order, and the hot-buffer
// records, are appended to `out`: page ranges 0..count in order, then the hot
// part, list what collect_kv_entries_of_type lists.
struct KvRecordRef {
  ByteView key;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t type_flags = 0;
};
size_t kv_page_count(const KvReadView& view);
void list_kv_page_records_of_type(const KvReadView& view, uint8_t type_code, size_t first_page,
                                  size_t end_page, std::vector<KvRecordRef>& out);
void list_kv_hot_records_of_type(const KvReadView& view, uint8_t type_code,
                                 std::vector<KvRecordRef>& out);
// The slots the checked pages among [first_page, end_page) hold: at least as
// many as their listing gives.
size_t kv_page_slot_count(const KvReadView& view, size_t first_page, size_t end_page);
// As above, for every type code.
std::vector<KvEntry> collect_all_kv_entries(const KvReadView& view);

}  // namespace fenndb::engine
