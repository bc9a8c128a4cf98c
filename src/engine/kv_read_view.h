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

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_records.h"
#include "engine/kv_hot_buffer.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// The bytes of a page image; converts to a copy where one is wanted.
struct KvPageBytes : ByteView {
  using ByteView::ByteView;
  operator Bytes() const { return Bytes(begin(), end()); }
};

// One bucket page, P bytes as last read from or written to the file, with
// the verdict of its check, taken once when it was read or written.
//
// The bytes follow the verdict in the same allocation: a lookup that misses
// the cache waits for memory once for both, not once for each. Images are
// made only by new_page_image (or the functions below) and freed by
// free_page_image; never copied.
struct KvPageImage {
  KvPageBytes bytes;                 // into the image's own storage
  std::optional<size_t> slot_count;  // none when the page fails its check

  KvPageImage(const KvPageImage&) = delete;
  KvPageImage& operator=(const KvPageImage&) = delete;

 private:
  friend KvPageImage* new_page_image(ByteView bytes, std::optional<size_t> slot_count);
  friend class KvPageDraft;
  friend void free_page_image(const KvPageImage* image);
  KvPageImage(uint8_t* at, size_t size, std::optional<size_t> slots)
      : bytes(at, size), slot_count(slots) {}
  ~KvPageImage() = default;
};
using KvPageBuffer = std::shared_ptr<const KvPageImage>;

// Hands the memory of freed page images back to the system where whole
// pages of it hold no live image (the freed images' slots stay reusable).
// For a moment of rest, after a large piece of work: the key index keeps
// every page of its block in memory, and a flush or a resize has had old
// and new images alive at once. Thread safe.
void release_free_page_images();

// Of a block of `block_bytes` cut in slots of `slot_size` bytes from its
// start, where slot i is free when `slot_free[i]` (slots past the vector's
// end are free, as are the bytes past the last whole slot): the byte
// ranges [from, to) of the `page`-aligned pages that overlap free slots
// only, in order, adjacent ones joined.
std::vector<std::pair<size_t, size_t>> free_page_runs(size_t block_bytes, size_t slot_size,
                                                      const std::vector<bool>& slot_free, size_t page);

// A new image holding a copy of `bytes` whose check gave `slot_count`;
// owned by the caller until free_page_image.
KvPageImage* new_page_image(ByteView bytes, std::optional<size_t> slot_count);
void free_page_image(const KvPageImage* image);
// A shared image of `bytes` whose check gave `slot_count` (for a page just
// encoded or checked by the caller).
KvPageBuffer page_image(ByteView bytes, std::optional<size_t> slot_count);
// Checks `bytes` as a page of H-byte hashes.
KvPageBuffer make_page_image(ByteView bytes, size_t hash_len);

// An image of `size` bytes not filled in yet, for a caller that lays a page
// out straight into it: one copy of the page, not one into a buffer and
// another into the image. The bytes are the caller's to write, and
// slot_count to set, until it shares the image.
class KvPageDraft {
 public:
  explicit KvPageDraft(size_t size);
  std::span<uint8_t> bytes() const { return bytes_; }
  void set_slot_count(std::optional<size_t> n) { image_->slot_count = n; }
  const KvPageImage& image() const { return *image_; }
  // The image, for sharing; the draft is not written to after this.
  const KvPageBuffer& share() const { return owner_; }

 private:
  KvPageImage* image_ = nullptr;
  std::span<uint8_t> bytes_;
  KvPageBuffer owner_;
};

// Asks for the lines of `image` a lookup reads first: its verdict and the
// slots of a page about half full (the usual case).
inline void prefetch_page_image(const KvPageImage& image) {
  constexpr size_t kLinesAhead = 6;
  const auto* at = reinterpret_cast<const uint8_t*>(&image);
  for (size_t line = 0; line < kLinesAhead; ++line) __builtin_prefetch(at + line * 64);
}

// The pages of a KV block as an open found them on disk, each read and
// checked the first time it is used and kept from then on. Every page list
// of that open shares it, so a page is read at most once however many views
// ask for it.
//
// The store keeps this true: a page that is not read yet is, on disk, still
// what the open found. Before the store writes over a page (a flush, a
// growth of the block), it hands the bytes it read from there to offer(),
// so that a view that never read the page still sees its old content.
//
// A source may take over from an `older` one whose pages the store lets go
// of (drop_page_images): views that still use the older source must go on
// seeing what it would have read, so every page this one keeps (read, or
// offered before a write) is offered to the older one too, while it lives.
//
// Thread safety: load() and offer() may run on any threads at once; the
// file is only read (pread), never written, through this object.
class KvPageSource {
 public:
  KvPageSource(std::shared_ptr<File> file, uint64_t block_offset, uint64_t bucket_count,
               size_t hash_len, const std::shared_ptr<KvPageSource>& older = nullptr);
  ~KvPageSource();
  KvPageSource(const KvPageSource&) = delete;
  KvPageSource& operator=(const KvPageSource&) = delete;

  // The page of `bucket`, read and checked on first use. A page that fails
  // its check is kept as read (slot_count none) and noted (damage_seen),
  // with one warning. Errors: IoError or UnexpectedEof when it cannot be
  // read whole (nothing is kept; the next use tries again).
  EngineResult<const KvPageImage*> load(uint64_t bucket);
  // The page of `bucket` if it was read already, else null.
  const KvPageImage* loaded(uint64_t bucket) const {
    return cells_[bucket].load(std::memory_order_acquire);
  }
  // Keeps `bytes`, read from the page's place by the caller, unless the
  // page is kept already; returns the kept page.
  const KvPageImage* offer(uint64_t bucket, ByteView bytes);
  // Reads every page not read yet, in runs of neighbouring pages, so that
  // nothing depends on the file any more: for a caller about to write over
  // the whole block. Errors as load (pages read before the error are kept).
  EngineResult<void> load_all();
  // Whether a page failed its check when it was first read.
  bool damage_seen() const { return damaged_.load(std::memory_order_acquire); }
  uint64_t bucket_count() const { return bucket_count_; }

 private:
  const KvPageImage* keep(uint64_t bucket, KvPageImage* image);

  const std::shared_ptr<File> file_;
  const uint64_t block_offset_;
  const uint64_t bucket_count_;
  const size_t hash_len_;
  const size_t page_size_;
  // `older` and the sources it offered to, as long as they live.
  std::vector<std::weak_ptr<KvPageSource>> older_;  // constant after construction
  std::unique_ptr<std::atomic<const KvPageImage*>[]> cells_;  // owned, set once
  std::atomic<bool> damaged_{false};
};

// The pages of a view, one per bucket in bucket order: a list of chunks of
// kChunkPages pages, so that a copy shares every chunk and a change copies
// only the chunk it falls in (copy on write). A page the list holds no
// image of is the page as the open found it, taken from its KvPageSource.
//
// Thread safety: a list is not changed once a view holds it; page() may be
// called from any threads at once.
class KvPageList {
 public:
  static constexpr size_t kChunkPages = 16;

  KvPageList() = default;
  // `count` pages, all `fill`.
  KvPageList(size_t count, KvPageBuffer fill);
  // `count` pages not read yet, read from `source` on first use.
  KvPageList(size_t count, std::shared_ptr<KvPageSource> source);

  size_t size() const { return count_; }
  // The page of `bucket` (< size()), read on first use. Errors as
  // KvPageSource::load.
  EngineResult<const KvPageImage*> page(size_t bucket) const {
    if (const KvPageImage* image = held(bucket)) return image;
    return page_from_source(bucket);
  }
  // The page of `bucket` when it is in memory already, else null.
  const KvPageImage* loaded(size_t bucket) const;
  // The page of `bucket` when this list holds it (not through the source),
  // else null: for fetching it ahead.
  const KvPageImage* held(size_t bucket) const { return flat_[bucket]; }
  // The page of `bucket` as a shared buffer; null when it cannot be read.
  KvPageBuffer operator[](size_t bucket) const;
  // Replaces the page of `bucket`; copies its chunk when another list
  // shares it. REQUIRES: no view holds this list yet.
  void set(size_t bucket, KvPageBuffer image);
  // Hands a page's old bytes to the source before the store writes over
  // it (see KvPageSource); nothing happens when the page is in memory.
  void keep_old(size_t bucket, ByteView old_bytes) const;
  const std::shared_ptr<KvPageSource>& source() const { return source_; }

  // (*list)[b] = image, as set().
  class Slot {
   public:
    Slot& operator=(KvPageBuffer image) {
      list_.set(bucket_, std::move(image));
      return *this;
    }
    operator KvPageBuffer() const { return std::as_const(list_)[bucket_]; }
    KvPageBuffer operator->() const { return std::as_const(list_)[bucket_]; }

   private:
    friend class KvPageList;
    Slot(KvPageList& list, size_t bucket) : list_(list), bucket_(bucket) {}
    KvPageList& list_;
    size_t bucket_;
  };
  Slot operator[](size_t bucket) { return Slot(*this, bucket); }

 private:
  // The chunks own the images and are shared between copies; `flat_` holds
  // the same images by bucket so that a lookup goes straight to its page
  // (a copy of the list copies it: a few bytes a bucket, no reference
  // counts). Null: taken from source_.
  using Chunk = std::array<KvPageBuffer, kChunkPages>;
  EngineResult<const KvPageImage*> page_from_source(size_t bucket) const;
  size_t count_ = 0;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<const KvPageImage*> flat_;
  std::shared_ptr<KvPageSource> source_;
};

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
  explicit KvReadViewCell(std::shared_ptr<const KvReadView> first)
      : view_(std::move(first)), current_(view_.get()) {}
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
      current_.store(view_.get(), std::memory_order_release);
    }
  }
  // Whether `view`, which the caller holds (so its address cannot be taken
  // by a newer view), is the current one; takes no lock.
  bool is_current(const KvReadView* view) const {
    return current_.load(std::memory_order_acquire) == view;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const KvReadView> view_;  // guarded by mu_
  std::atomic<const KvReadView*> current_;  // view_.get(), changed under mu_
};

// The live record of `key`, or none (absent, or a tombstone). A tombstone in
// the hot buffer hides a live slot in the pages. A page that fails its check
// contributes nothing.
std::optional<KvEntry> kv_lookup(const KvReadView& view, ByteView key);
// As kv_lookup, but a tombstone is returned too.
std::optional<KvEntry> kv_lookup_raw(const KvReadView& view, ByteView key);
// As kv_lookup (include_deleted false) or kv_lookup_raw (true), but a page
// that cannot be read or fails its check is an error, never an absent key:
// CorruptEntry "KV bucket page {b} failed its check: {reason}", or the
// read's IoError / UnexpectedEof.
EngineResult<std::optional<KvEntry>> kv_find(const KvReadView& view, ByteView key,
                                             bool include_deleted);
// kv_find without a copy of the key: where the record points.
EngineResult<std::optional<KvPlace>> kv_find_place(const KvReadView& view, ByteView key,
                                                   bool include_deleted);

// The live records whose type code (bits 0 to 3) is `type_code`: page slots
// not overridden by the hot buffer in bucket and slot order, then hot-buffer
// records in the map's order. Tombstones never appear; pages that fail their
// check, or cannot be read, are passed over.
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

// Calls fn for every record of the view, deleted ones too (the key is valid
// during the call). Returns false, part way, at a page that fails its check.
bool for_each_record(const KvReadView& view, const std::function<void(const KvRecordRef&)>& fn);

// Calls fn(type_flags, length) for each record collect_all_kv_entries would
// list, without copying them. Returns false, part way, once `stop` is set.
bool for_each_live_record(const KvReadView& view,
                          const std::function<void(uint8_t type_flags, uint32_t length)>& fn,
                          const std::atomic<bool>* stop = nullptr);

}  // namespace fenndb::engine
