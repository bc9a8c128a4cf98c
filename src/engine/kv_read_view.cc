#include "engine/kv_read_view.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "engine/engine_logs.h"
#include "engine/format.h"
#include "engine/kv_pages.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// The bucket a lookup of `key` searches: none when the view has no such
// bucket.
std::optional<uint64_t> bucket_of(const KvReadView& view, ByteView key) {
  const uint64_t bucket = bucket_for_hash(key, view.bucket_count);
  if (bucket >= view.bucket_count || !view.pages || bucket >= view.pages->size()) {
    return std::nullopt;
  }
  return bucket;
}

std::optional<KvPlace> hot_place(const KvReadView& view, ByteView key) {
  auto hot = view.hot.find_place(key);
  if (!hot && view.base) hot = view.base->find_place(key);
  return hot;
}

EngineResult<std::optional<KvPlace>> find_place(const KvReadView& view, ByteView key,
                                                bool include_deleted) {
  const std::optional<uint64_t> bucket = bucket_of(view, key);
  // The page is fetched while the hot buffer is searched: the lookup waits
  // for memory once for the page, not once for the verdict and again for
  // the slots.
  if (bucket) {
    if (const KvPageImage* ahead = view.pages->held(*bucket)) prefetch_page_image(*ahead);
  }
  if (auto hot = hot_place(view, key)) {
    if (hot->deleted() && !include_deleted) return std::optional<KvPlace>();
    return hot;
  }
  if (!bucket) return std::optional<KvPlace>();
  const KvPageImage* page = FENNDB_TRY(view.pages->page(*bucket));
  if (!page->slot_count) {
    auto verdict = validate_page(page->bytes, hash_length(view.hash_algorithm));
    return EngineError::corrupt_entry(
        0, fmt::format("KV bucket page {} failed its check: {}", *bucket,
                       verdict.ok() ? std::string("unknown") : verdict.error().to_string()));
  }
  return find_place_in_checked_page(page->bytes, *page->slot_count,
                                    hash_length(view.hash_algorithm), key, include_deleted);
}

EngineResult<std::optional<KvEntry>> find(const KvReadView& view, ByteView key,
                                          bool include_deleted) {
  const std::optional<KvPlace> place = FENNDB_TRY(find_place(view, key, include_deleted));
  if (!place) return std::optional<KvEntry>();
  // Either part matches a record only under exactly this key.
  return std::optional<KvEntry>(
      KvEntry{Bytes(key.begin(), key.end()), place->offset, place->length, place->type_flags});
}

std::optional<KvEntry> lookup(const KvReadView& view, ByteView key, bool include_deleted) {
  auto found = find(view, key, include_deleted);
  if (!found.ok()) return std::nullopt;  // a damaged page holds nothing we can trust
  return std::move(*found);
}

bool hidden_by_hot(const KvReadView& view, ByteView key) {
  return view.hot.contains(key) || (view.base && view.base->contains(key));
}

bool wanted(uint8_t type_flags, std::optional<uint8_t> type_code) {
  return (type_flags & kKvDeletedFlag) == 0 &&
         (!type_code || (type_flags & kKvTypeMask) == *type_code);
}

// Calls emit(key, offset, length, type_flags) for the wanted page slots of
// pages [first_page, end_page) that the hot buffer does not override; the key
// points into the page.
template <class Emit>
void walk_pages(const KvReadView& view, std::optional<uint8_t> type_code, size_t first_page,
                size_t end_page, Emit&& emit) {
  const size_t hash_len = hash_length(view.hash_algorithm);
  const bool any_hot = !view.hot.empty() || (view.base && !view.base->empty());
  if (!view.pages) return;
  end_page = std::min(end_page, view.pages->size());
  // Pages were checked when they were read or written: their slots are
  // read in place.
  for (size_t b = first_page; b < end_page; ++b) {
    // Each page lies apart in memory: the image a few pages ahead and the
    // slots of the next one are fetched while this one is read. Only pages
    // already in memory are fetched ahead; one not read yet is read below.
    if (b + 4 < end_page) __builtin_prefetch(view.pages->loaded(b + 4));
    if (b + 1 < end_page) {
      if (const KvPageImage* next = view.pages->loaded(b + 1); next && next->slot_count) {
        const uint8_t* at = next->bytes.data();
        const size_t used = kKvPageHeaderSize + *next->slot_count * kv_slot_size(hash_len);
        for (size_t line = 0; line < used; line += 64) __builtin_prefetch(at + line);
      }
    }
    auto loaded = view.pages->page(b);
    if (!loaded.ok() || !(*loaded)->slot_count) continue;
    const KvPageImage* page = *loaded;
    for (size_t i = 0; i < *page->slot_count; ++i) {
      const KvSlotView slot = checked_slot(page->bytes, i, hash_len);
      if (!wanted(slot.type_flags, type_code)) continue;
      if (any_hot && hidden_by_hot(view, slot.key)) continue;
      emit(slot.key, slot.offset, slot.length, slot.type_flags);
    }
  }
}

// The same for the hot buffer's wanted records, in its order; the key points
// into the view's buffers.
template <class Emit>
void walk_hot(const KvReadView& view, std::optional<uint8_t> type_code, Emit&& emit) {
  if (view.base) {
    for (size_t i = 0; i < view.base->size(); ++i) {
      const ByteView key = view.base->key(i);
      auto newer = view.hot.find(key);
      const KvEntry e = newer ? std::move(*newer) : view.base->entry(i);
      if (wanted(e.type_flags, type_code)) emit(key, e.offset, e.length, e.type_flags);
    }
  }
  for (size_t i = 0; i < view.hot.size(); ++i) {
    const ByteView key = view.hot.key(i);
    if (view.base && view.base->contains(key)) continue;
    const KvEntry e = view.hot.entry(i);
    if (wanted(e.type_flags, type_code)) emit(key, e.offset, e.length, e.type_flags);
  }
}

std::vector<KvEntry> collect(const KvReadView& view, std::optional<uint8_t> type_code) {
  std::vector<KvEntry> out;
  auto emit = [&](ByteView key, uint64_t offset, uint32_t length, uint8_t type_flags) {
    out.push_back(KvEntry{Bytes(key.begin(), key.end()), offset, length, type_flags});
  };
  walk_pages(view, type_code, 0, kv_page_count(view), emit);
  walk_hot(view, type_code, emit);
  return out;
}

}  // namespace

namespace {

// Page images of one size, packed in large blocks the kernel may back with
// huge pages: a random lookup then rarely misses the TLB as well as the
// cache, and each image starts on a cache line. Freed images are reused,
// never returned to the system. Thread safe.
class PageImageArena {
 public:
  explicit PageImageArena(size_t image_size)
      : slot_size_((image_size + kLine - 1) / kLine * kLine) {}

  void* take() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      void* at = free_.back();
      free_.pop_back();
      return at;
    }
    if (static_cast<size_t>(end_ - next_) < slot_size_) {
      void* block = std::aligned_alloc(kBlockBytes, kBlockBytes);
      if (block == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      madvise(block, kBlockBytes, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
      next_ = static_cast<uint8_t*>(block);
      end_ = next_ + kBlockBytes;
      blocks_.push_back(next_);
    }
    void* at = next_;
    next_ += slot_size_;
    return at;
  }
  void give(void* at) {
    std::lock_guard lock(mu_);
    free_.push_back(at);
  }

  // Under the lock, so that no slot is handed out while its pages go. The
  // blocks that give pages back lose the huge-page advice: a huge page
  // put together again would bring the freed pages back.
  void release_free() {
    std::lock_guard lock(mu_);
    std::map<uint8_t*, std::vector<bool>> free_slots;  // by block
    const size_t per_block = kBlockBytes / slot_size_;
    for (uint8_t* block : blocks_) free_slots[block].assign(per_block, false);
    for (void* at : free_) {
      const auto a = reinterpret_cast<uintptr_t>(at);
      auto* block = reinterpret_cast<uint8_t*>(a & ~(uintptr_t{kBlockBytes} - 1));
      free_slots[block][(a - reinterpret_cast<uintptr_t>(block)) / slot_size_] = true;
    }
    if (next_ != nullptr) {  // the current block's slots never handed out
      auto& slots = free_slots[end_ - kBlockBytes];
      for (size_t i = static_cast<size_t>(next_ - (end_ - kBlockBytes)) / slot_size_; i < per_block; ++i)
        slots[i] = true;
    }
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (auto& [block, slots] : free_slots) {
      const auto runs = free_page_runs(kBlockBytes, slot_size_, slots, page);
      if (runs.empty()) continue;
#ifdef MADV_NOHUGEPAGE
      madvise(block, kBlockBytes, MADV_NOHUGEPAGE);
#endif
      for (const auto& [from, to] : runs) madvise(block + from, to - from, MADV_DONTNEED);
    }
  }

 private:
  static constexpr size_t kLine = 64;
  static constexpr size_t kBlockBytes = size_t{2} << 20;

  const size_t slot_size_;
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
  std::vector<uint8_t*> blocks_;  // guarded by mu_
  uint8_t* next_ = nullptr;  // guarded by mu_
  uint8_t* end_ = nullptr;   // guarded by mu_
};

// The arena of images of `page_bytes`, for the two page sizes there are;
// null for any other size (taken from the heap). Never destroyed: images
// may be freed during exit.
PageImageArena* arena_for(size_t page_bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // Reused slots would hide a use after free from the address sanitizer.
  if (page_bytes != 0) return nullptr;
#endif
  static PageImageArena* const small = new PageImageArena(sizeof(KvPageImage) + kv_page_size(32));
  static PageImageArena* const large = new PageImageArena(sizeof(KvPageImage) + kv_page_size(64));
  if (page_bytes == kv_page_size(32)) return small;
  if (page_bytes == kv_page_size(64)) return large;
  return nullptr;
}

std::array<PageImageArena*, 2> page_arenas() {
  return {arena_for(kv_page_size(32)), arena_for(kv_page_size(64))};
}

// The memory of an image of `size` bytes: the bytes start right after the
// image, in the same allocation.
void* take_image_memory(size_t size) {
  PageImageArena* arena = arena_for(size);
  return arena ? arena->take() : ::operator new(sizeof(KvPageImage) + size);
}

}  // namespace

void release_free_page_images() {
  for (PageImageArena* arena : page_arenas())
    if (arena) arena->release_free();
}

std::vector<std::pair<size_t, size_t>> free_page_runs(size_t block_bytes, size_t slot_size,
                                                      const std::vector<bool>& slot_free, size_t page) {
  std::vector<std::pair<size_t, size_t>> runs;
  const size_t slots = block_bytes / slot_size;
  const auto is_free = [&](size_t i) { return i >= slots || i >= slot_free.size() || slot_free[i]; };
  for (size_t from = 0; from + page <= block_bytes; from += page) {
    bool all_free = true;
    for (size_t i = from / slot_size; i * slot_size < from + page && all_free; ++i) all_free = is_free(i);
    if (!all_free) continue;
    if (!runs.empty() && runs.back().second == from) {
      runs.back().second = from + page;
    } else {
      runs.emplace_back(from, from + page);
    }
  }
  return runs;
}

KvPageImage* new_page_image(ByteView bytes, std::optional<size_t> slot_count) {
  void* mem = take_image_memory(bytes.size());
  uint8_t* at = static_cast<uint8_t*>(mem) + sizeof(KvPageImage);
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return new (mem) KvPageImage(at, bytes.size(), slot_count);
}

KvPageDraft::KvPageDraft(size_t size) {
  void* mem = take_image_memory(size);
  uint8_t* at = static_cast<uint8_t*>(mem) + sizeof(KvPageImage);
  image_ = new (mem) KvPageImage(at, size, std::nullopt);
  bytes_ = std::span<uint8_t>(at, size);
  owner_ = KvPageBuffer(image_, free_page_image);
}

void free_page_image(const KvPageImage* image) {
  if (image == nullptr) return;
  PageImageArena* arena = arena_for(image->bytes.size());
  image->~KvPageImage();
  void* mem = const_cast<KvPageImage*>(image);
  if (arena) {
    arena->give(mem);
  } else {
    ::operator delete(mem);
  }
}

KvPageBuffer page_image(ByteView bytes, std::optional<size_t> slot_count) {
  return KvPageBuffer(new_page_image(bytes, slot_count), free_page_image);
}

KvPageBuffer make_page_image(ByteView bytes, size_t hash_len) {
  auto verdict = validate_page(bytes, hash_len);
  std::optional<size_t> slots;
  if (verdict.ok()) slots = verdict->slot_count;
  return page_image(bytes, slots);
}

std::optional<KvEntry> kv_lookup(const KvReadView& view, ByteView key) {
  return lookup(view, key, false);
}

std::optional<KvEntry> kv_lookup_raw(const KvReadView& view, ByteView key) {
  return lookup(view, key, true);
}

std::vector<KvEntry> collect_kv_entries_of_type(const KvReadView& view, uint8_t type_code) {
  return collect(view, type_code);
}

size_t kv_page_count(const KvReadView& view) { return view.pages ? view.pages->size() : 0; }

void list_kv_page_records_of_type(const KvReadView& view, uint8_t type_code, size_t first_page,
                                  size_t end_page, std::vector<KvRecordRef>& out) {
  walk_pages(view, type_code, first_page, end_page,
             [&](ByteView key, uint64_t offset, uint32_t length, uint8_t type_flags) {
               out.push_back(KvRecordRef{key, offset, length, type_flags});
             });
}

void list_kv_hot_records_of_type(const KvReadView& view, uint8_t type_code,
                                 std::vector<KvRecordRef>& out) {
  walk_hot(view, type_code, [&](ByteView key, uint64_t offset, uint32_t length, uint8_t type_flags) {
    out.push_back(KvRecordRef{key, offset, length, type_flags});
  });
}

size_t kv_page_slot_count(const KvReadView& view, size_t first_page, size_t end_page) {
  size_t slots = 0;
  if (!view.pages) return 0;
  end_page = std::min(end_page, view.pages->size());
  for (size_t b = first_page; b < end_page; ++b) {
    auto page = view.pages->page(b);
    if (page.ok() && (*page)->slot_count) slots += *(*page)->slot_count;
  }
  return slots;
}

std::vector<KvEntry> collect_all_kv_entries(const KvReadView& view) {
  return collect(view, std::nullopt);
}

EngineResult<std::optional<KvEntry>> kv_find(const KvReadView& view, ByteView key,
                                             bool include_deleted) {
  return find(view, key, include_deleted);
}

EngineResult<std::optional<KvPlace>> kv_find_place(const KvReadView& view, ByteView key,
                                                   bool include_deleted) {
  return find_place(view, key, include_deleted);
}

namespace {

// Every record of the view once, its newest form: the pages' slots not
// hidden by the hot layers, then the base under the hot layer, then the hot
// layer's own. A page that fails its check ends the walk (false) or is
// passed over; so does a set `stop`.
bool walk_records(const KvReadView& view, bool fail_on_bad_page, const std::atomic<bool>* stop,
                  const std::function<void(const KvRecordRef&)>& fn) {
  const size_t hash_len = hash_length(view.hash_algorithm);
  if (view.pages) {
    for (size_t b = 0; b < view.pages->size(); ++b) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
      auto loaded = view.pages->page(b);
      if (!loaded.ok() || !(*loaded)->slot_count) {
        if (fail_on_bad_page) return false;
        continue;
      }
      const KvPageImage& page = **loaded;
      for (size_t i = 0; i < *page.slot_count; ++i) {
        const KvSlotView slot = checked_slot(page.bytes, i, hash_len);
        if (hidden_by_hot(view, slot.key)) continue;
        fn(KvRecordRef{slot.key, slot.offset, slot.length, slot.type_flags});
      }
    }
  }
  auto each_hot = [&](const KvEntry& e) {
    fn(KvRecordRef{ByteView(e.key), e.offset, e.length, e.type_flags});
  };
  if (view.base) {
    for (size_t i = 0; i < view.base->size(); ++i) {
      auto newer = view.hot.find(view.base->key(i));
      each_hot(newer ? *newer : view.base->entry(i));
    }
  }
  for (size_t i = 0; i < view.hot.size(); ++i) {
    if (view.base && view.base->contains(view.hot.key(i))) continue;
    each_hot(view.hot.entry(i));
  }
  return true;
}

}  // namespace

bool for_each_live_record(const KvReadView& view,
                          const std::function<void(uint8_t type_flags, uint32_t length)>& fn,
                          const std::atomic<bool>* stop) {
  return walk_records(view, false, stop, [&](const KvRecordRef& r) {
    if ((r.type_flags & kKvDeletedFlag) == 0) fn(r.type_flags, r.length);
  });
}

bool for_each_record(const KvReadView& view, const std::function<void(const KvRecordRef&)>& fn) {
  return walk_records(view, true, nullptr, fn);
}

// --- Page source ---------------------------------------------------------------

KvPageSource::KvPageSource(std::shared_ptr<File> file, uint64_t block_offset,
                           uint64_t bucket_count, size_t hash_len,
                           const std::shared_ptr<KvPageSource>& older)
    : file_(std::move(file)),
      block_offset_(block_offset),
      bucket_count_(bucket_count),
      hash_len_(hash_len),
      page_size_(kv_page_size(hash_len)),
      cells_(new std::atomic<const KvPageImage*>[bucket_count]) {
  for (uint64_t b = 0; b < bucket_count; ++b) cells_[b].store(nullptr, std::memory_order_relaxed);
  if (!older) return;
  older_.push_back(older);
  for (const auto& o : older->older_)
    if (!o.expired()) older_.push_back(o);
}

KvPageSource::~KvPageSource() {
  for (uint64_t b = 0; b < bucket_count_; ++b) {
    free_page_image(cells_[b].load(std::memory_order_relaxed));
  }
}

// The first image wins; a later one (a reader and the store racing for the
// same page) is dropped, and all of them see the first.
const KvPageImage* KvPageSource::keep(uint64_t bucket, KvPageImage* image) {
  const KvPageImage* expected = nullptr;
  if (cells_[bucket].compare_exchange_strong(expected, image, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    if (!image->slot_count) {
      damaged_.store(true, std::memory_order_release);
      auto verdict = validate_page(image->bytes, hash_len_);
      kv_log()->warn(
          "KV bucket page failed its check when first read — the index is rebuilt at the next "
          "open bucket={} error={}",
          bucket, verdict.ok() ? std::string() : verdict.error().to_string());
    }
    // The page as it is now is what the older sources would read too.
    for (const auto& o : older_) {
      if (auto older = o.lock(); older && bucket < older->bucket_count()) older->offer(bucket, image->bytes);
    }
    return image;
  }
  free_page_image(image);
  return expected;
}

EngineResult<const KvPageImage*> KvPageSource::load(uint64_t bucket) {
  if (const KvPageImage* done = loaded(bucket)) return done;
  // Read on the stack (a page of 64-byte hashes is the largest), copied
  // once into the image.
  uint8_t stack[kv_page_size(64)];
  Bytes heap;
  std::span<uint8_t> page(stack, std::min(page_size_, sizeof(stack)));
  if (page_size_ > sizeof(stack)) {
    heap.resize(page_size_);
    page = heap;
  }
  FENNDB_TRY_IO(file_->read_exact_at(block_offset_ + bucket * page_size_, page));
  return offer(bucket, page);
}

const KvPageImage* KvPageSource::offer(uint64_t bucket, ByteView bytes) {
  if (const KvPageImage* done = loaded(bucket)) return done;
  auto verdict = validate_page(bytes, hash_len_);
  std::optional<size_t> slots;
  if (verdict.ok()) slots = verdict->slot_count;
  return keep(bucket, new_page_image(bytes, slots));
}

EngineResult<void> KvPageSource::load_all() {
  const uint64_t run_pages = std::max<uint64_t>(1, (uint64_t{1} << 20) / page_size_);
  Bytes run;
  for (uint64_t b = 0; b < bucket_count_;) {
    if (loaded(b) != nullptr) {
      ++b;
      continue;
    }
    uint64_t count = 1;
    while (count < run_pages && b + count < bucket_count_ && loaded(b + count) == nullptr) ++count;
    run.resize(count * page_size_);
    FENNDB_TRY_IO(file_->read_exact_at(block_offset_ + b * page_size_, run));
    for (uint64_t k = 0; k < count; ++k) {
      offer(b + k, ByteView(run).subspan(k * page_size_, page_size_));
    }
    b += count;
  }
  return {};
}

// --- Page list -------------------------------------------------------------------

KvPageList::KvPageList(size_t count, KvPageBuffer fill) : count_(count), flat_(count, fill.get()) {
  const size_t chunks = (count + kChunkPages - 1) / kChunkPages;
  // One chunk of `fill` shared by the whole list until pages change.
  auto full = std::make_shared<Chunk>();
  full->fill(fill);
  chunks_.assign(chunks, full);
}

KvPageList::KvPageList(size_t count, std::shared_ptr<KvPageSource> source)
    : count_(count), flat_(count, nullptr), source_(std::move(source)) {
  const size_t chunks = (count + kChunkPages - 1) / kChunkPages;
  auto empty = std::make_shared<Chunk>();
  chunks_.assign(chunks, empty);
}

const KvPageImage* KvPageList::loaded(size_t bucket) const {
  if (const KvPageImage* image = held(bucket)) return image;
  return source_ ? source_->loaded(bucket) : nullptr;
}

EngineResult<const KvPageImage*> KvPageList::page_from_source(size_t bucket) const {
  if (!source_) return EngineError::corrupt_entry(0, "KV page list has no page for the bucket");
  return source_->load(bucket);
}

KvPageBuffer KvPageList::operator[](size_t bucket) const {
  const KvPageBuffer& image = (*chunks_[bucket / kChunkPages])[bucket % kChunkPages];
  if (image || !source_) return image;
  auto loaded = source_->load(bucket);
  if (!loaded.ok()) return nullptr;
  // Shares the source's ownership: the image lives as long as the source.
  return KvPageBuffer(source_, *loaded);
}

void KvPageList::set(size_t bucket, KvPageBuffer image) {
  std::shared_ptr<Chunk>& chunk = chunks_[bucket / kChunkPages];
  if (chunk.use_count() > 1) chunk = std::make_shared<Chunk>(*chunk);
  flat_[bucket] = image.get();
  (*chunk)[bucket % kChunkPages] = std::move(image);
}

void KvPageList::keep_old(size_t bucket, ByteView old_bytes) const {
  if (held(bucket) != nullptr || !source_) return;
  source_->offer(bucket, old_bytes);
}

}  // namespace fenndb::engine
