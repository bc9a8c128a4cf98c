// DiskKVStore: opening and creating the KV block, records, read views and
// hot-tail writes. The page merge, resize and bulk paths are in kv_flush.cc.
#include "engine/disk_kv_store.h"

#include <algorithm>
#include <limits>

#include "engine/engine_logs.h"
#include "engine/format.h"
#include "engine/kv_pages.h"
#include "engine/log_region.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// How much of the KV block an open reads per call.
constexpr uint64_t kOpenReadBytes = uint64_t{1} << 20;

// Zero pages are written in runs of this many pages.
constexpr uint64_t kZeroPagesPerWrite = 64;

uint64_t saturating_end(uint64_t offset, uint64_t length) {
  uint64_t end = offset + length;
  return end < offset ? std::numeric_limits<uint64_t>::max() : end;
}

std::shared_ptr<const KvPageList> zero_pages(uint64_t bucket_count, size_t page_size,
                                             size_t hash_len) {
  KvPageBuffer zero = make_page_image(Bytes(page_size, 0), hash_len);
  return std::make_shared<const KvPageList>(bucket_count, zero);
}

// Free log ranges [start, end), sorted and merged, from voids without size 0
// or overflow.
std::vector<std::pair<uint64_t, uint64_t>> merged_ranges(const std::vector<Void>& voids) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const Void& v : voids) {
    uint64_t end = v.offset + v.size;
    if (v.size > 0 && end > v.offset) ranges.emplace_back(v.offset, end);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace

DiskKVStore::DiskKVStore(std::unique_ptr<File> file, const KvStoreLayout& layout)
    : file_(std::move(file)),
      hash_algorithm_(layout.hash_algorithm),
      hash_len_(hash_length(layout.hash_algorithm)),
      page_size_(kv_page_size(hash_len_)),
      kv_block_offset_(layout.kv_block_offset),
      cell_(std::make_shared<KvReadViewCell>(nullptr)),
      hot_tail_offset_(layout.hot_tail_offset) {
  set_stage(layout.stage);
}

void DiskKVStore::set_stage(unsigned stage) {
  stage_ = static_cast<KvStage>(std::min<unsigned>(stage, kKvMaxStage));
  KvStageCapacity cap = kv_stage_capacity(stage_, page_size_);
  kv_block_length_ = cap.block_size;
  bucket_count_ = cap.bucket_count;
  pages_ = zero_pages(bucket_count_, page_size_, hash_len_);
  pages_current_ = false;
}

uint64_t DiskKVStore::wal_start() const { return wal_start_of(kv_block_offset_, kv_block_length_); }

EngineResult<std::unique_ptr<DiskKVStore>> DiskKVStore::open(std::unique_ptr<File> file,
                                                             const KvStoreLayout& layout,
                                                             HotTail hot_tail,
                                                             uint8_t kv_block_version) {
  if (kv_block_version != 1) return EngineError::invalid_entry_version(kv_block_version);
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), layout));
  if (layout.lazy_pages && hot_tail.voids.empty()) return open_lazily(std::move(s), hot_tail);
  kv_log()->debug(
      "DiskKVStore::open kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} "
      "bucket_count={} hot_entry_count={}",
      s->kv_block_offset_, s->kv_block_length_, s->hot_tail_offset_, s->stage_, s->bucket_count_,
      hot_tail.entries.size());

  // The slot total counts the u16 of every page with the magic, checked or
  // not: it is taken from the first 10 bytes of the pages read below.
  uint64_t slot_total = 0;
  auto pages = std::make_shared<KvPageList>(s->bucket_count_, KvPageBuffer());
  // Read in runs of pages: one call per megabyte or so, not one per page.
  const uint64_t run_pages = std::max<uint64_t>(1, kOpenReadBytes / s->page_size_);
  Bytes run;
  for (uint64_t b = 0; b < s->bucket_count_; ++b) {
    const uint64_t in_run = b % run_pages;
    if (in_run == 0) {
      run.resize(std::min(run_pages, s->bucket_count_ - b) * s->page_size_);
      FENNDB_TRY_IO(s->file_->read_exact_at(s->page_offset(b), run));
    }
    const ByteView page = ByteView(run).subspan(in_run * s->page_size_, s->page_size_);
    if (load_le<uint32_t>(page.data()) == kKvPageMagic)
      slot_total += load_le<uint16_t>(page.data() + 8);
    auto verdict = validate_page(page, s->hash_len_);
    if (!verdict.ok()) {
      kv_log()->warn(
          "KV bucket page failed CRC on open — triggering dirty startup bucket={} error={}", b,
          verdict.error().to_string());
      s->needs_dirty_startup_ = true;
    }
    // The verdict just taken is the image's: each page is checked once.
    std::optional<size_t> slots;
    if (verdict.ok()) slots = verdict->slot_count;
    pages->set(b, page_image(page, slots));
  }
  s->pages_ = std::move(pages);
  s->pages_current_ = true;

  for (const KvEntry& e : hot_tail.entries) s->hot_.insert_or_assign(e);
  const uint64_t hot_count = s->hot_.size();
  s->pending_voids_ = std::move(hot_tail.voids);
  uint64_t stale = 0;
  if (!s->pending_voids_.empty()) {
    uint64_t before = s->hot_.size();
    s->mark_stale_slots(s->pending_voids_);
    stale = s->hot_.size() - before;
  }
  s->entry_count_ = (slot_total > stale ? slot_total - stale : 0) + hot_count;
  s->publish_read_view();
  return s;
}

// Nothing of the block is read: the pages come from a source that reads each
// one when first used, and their slots are counted when entry_count() is
// first asked for.
std::unique_ptr<DiskKVStore> DiskKVStore::open_lazily(std::unique_ptr<DiskKVStore> s,
                                                      HotTail& hot_tail) {
  kv_log()->debug(
      "DiskKVStore::open kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} "
      "bucket_count={} hot_entry_count={} lazy_pages=true",
      s->kv_block_offset_, s->kv_block_length_, s->hot_tail_offset_, s->stage_, s->bucket_count_,
      hot_tail.entries.size());
  s->source_ =
      std::make_shared<KvPageSource>(s->file_, s->kv_block_offset_, s->bucket_count_, s->hash_len_);
  s->pages_ = std::make_shared<const KvPageList>(s->bucket_count_, s->source_);
  // A page not read yet is the file's by the source's rule.
  s->pages_current_ = true;
  for (const KvEntry& e : hot_tail.entries) s->hot_.insert_or_assign(e);
  s->entry_count_ = s->hot_.size();
  s->uncounted_pages_ = s->pages_;
  s->publish_read_view();
  return s;
}

bool DiskKVStore::drop_page_images() {
  if (!pages_current_ || !undo_.empty() || pending_expansion_ || needs_dirty_startup()) return false;
  // A lazy open's pages are counted while its source still reads them as
  // the open found them.
  entry_count();
  source_ = std::make_shared<KvPageSource>(file_, kv_block_offset_, bucket_count_, hash_len_, pages_->source());
  pages_ = std::make_shared<const KvPageList>(bucket_count_, source_);
  publish_read_view();
  return true;
}

uint64_t DiskKVStore::entry_count() const {
  if (uncounted_pages_) {
    // As an eager open counts: the u16 of every page with the magic,
    // checked or not; a page that cannot be read counts nothing.
    uint64_t slot_total = 0;
    for (size_t b = 0; b < uncounted_pages_->size(); ++b) {
      auto page = uncounted_pages_->page(b);
      if (!page.ok() || (*page)->bytes.size() < kKvPageHeaderSize) continue;
      const uint8_t* head = (*page)->bytes.data();
      if (load_le<uint32_t>(head) == kKvPageMagic) slot_total += load_le<uint16_t>(head + 8);
    }
    entry_count_ += slot_total;
    uncounted_pages_.reset();
  }
  return entry_count_;
}

void DiskKVStore::set_entry_count(uint64_t n) {
  uncounted_pages_.reset();
  entry_count_ = n;
}

// A slot whose log range overlaps a void points into freed space: the entry
// it names was overwritten or is about to be. It becomes a tombstone.
void DiskKVStore::mark_stale_slots(const std::vector<Void>& voids) {
  const auto ranges = merged_ranges(voids);
  for (size_t b = 0; b < pages_->size(); ++b) {
    const KvPageImage* page = pages_->loaded(b);
    if (page == nullptr || !page->slot_count) continue;
    auto slots = decode_page(page->bytes, hash_len_);
    if (!slots.ok()) continue;
    for (KvEntry& e : *slots) {
      if (hot_.contains(ByteView(e.key))) continue;
      const uint64_t start = e.offset;
      const uint64_t end = saturating_end(e.offset, e.length);
      if (start >= end) continue;
      auto it = std::partition_point(ranges.begin(), ranges.end(),
                                     [&](const auto& r) { return r.second <= start; });
      if (it == ranges.end() || it->first >= end) continue;
      e.type_flags |= kKvDeletedFlag;
      hot_.insert_or_assign(e);
    }
  }
}

EngineResult<std::unique_ptr<DiskKVStore>> DiskKVStore::create(std::unique_ptr<File> file,
                                                               const KvStoreLayout& layout) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), layout));
  kv_log()->debug(
      "DiskKVStore::create kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} "
      "bucket_count={} psize={} pages_bytes={} max_entries={}",
      s->kv_block_offset_, s->kv_block_length_, s->hot_tail_offset_, s->stage_, s->bucket_count_,
      s->page_size_, s->bucket_count_ * s->page_size_, s->bucket_count_ * kKvPageSlots);
  const Bytes zeros(kZeroPagesPerWrite * s->page_size_, 0);
  for (uint64_t b = 0; b < s->bucket_count_; b += kZeroPagesPerWrite) {
    uint64_t n = std::min(kZeroPagesPerWrite, s->bucket_count_ - b);
    FENNDB_TRY_IO(s->file_->write_at(s->page_offset(b), ByteView(zeros).first(n * s->page_size_)));
  }
  FENNDB_TRY_IO(s->file_->sync());
  s->pages_current_ = true;
  s->publish_read_view();
  return s;
}

// --- Records ---------------------------------------------------------------

bool DiskKVStore::contains_raw(ByteView key) const {
  return lookup_place_raw(key).has_value();
}

std::optional<KvPlace> DiskKVStore::lookup_place_raw(ByteView key) const {
  if (auto hot = hot_.find_place(key)) return hot;
  KvReadView current{{}, pages_, bucket_count_, hash_algorithm_};
  auto found = kv_find_place(current, key, true);
  if (!found.ok()) return std::nullopt;  // a damaged page holds nothing we can trust
  return *found;
}

void DiskKVStore::fetch_page_ahead(ByteView key) const {
  const uint64_t bucket = bucket_for_hash(key, bucket_count_);
  if (bucket >= pages_->size()) return;
  if (const KvPageImage* image = pages_->loaded(bucket)) prefetch_page_image(*image);
}

void DiskKVStore::remember_for_undo(ByteView key) {
  if (undo_.empty()) return;
  auto& frame = undo_.back();
  if (frame.contains(key)) return;
  frame.remember(key, lookup_place_raw(key));
}

void DiskKVStore::commit_undo_frame() {
  if (undo_.empty()) return;
  auto top = std::move(undo_.back());
  undo_.pop_back();
  if (undo_.empty()) return;
  auto& below = undo_.back();
  for (size_t i = 0; i < top.size(); ++i) below.remember(top.key(i), top.before(i));  // keeps older
}

// In key order, so the hot buffer takes the keys it did not hold in the
// same order whatever order they were changed in.
void DiskKVStore::rollback_undo_frame() {
  if (undo_.empty()) return;
  auto top = std::move(undo_.back());
  undo_.pop_back();
  for (size_t i : top.sorted_by_key()) {
    const ByteView key = top.key(i);
    if (auto before = top.before(i)) {
      hot_.insert_or_assign(key, *before);
    } else if (auto now = lookup_place_raw(key)) {
      now->type_flags = static_cast<uint8_t>(now->type_flags | kKvDeletedFlag);
      hot_.insert_or_assign(key, *now);
    }
    ++unsaved_;
  }
  publish_read_view();
}

bool DiskKVStore::read_view_contains(ByteView key) const {
  auto found = kv_find_place(*cell_->load(), key, true);
  return found.ok() && found->has_value();
}

EngineResult<void> DiskKVStore::insert(const KvEntry& entry) {
  remember_for_undo(entry.key);
  const bool is_new = !contains_raw(entry.key);
  const uint64_t before = hot_.stamp();
  hot_.insert_or_assign(entry);
  if (is_new) ++entry_count_;
  // Inside a transaction no header can name this hot tail before the commit,
  // which writes its own: writing it now would only cost a write and a sync.
  if (++unsaved_ >= kHotTailWriteThreshold && undo_.empty()) FENNDB_TRY(flush_hot_buffer());
  if (hot_.size() < kHotBufferFlushThreshold) {
    publish_change(entry, before);
    return {};
  }
  return flush();
}

// A view then costs a copy of the changed records, and a whole copy once
// that many have gathered.
constexpr size_t kViewDeltaLimit = 64;
// The same for insert_many, whose changes come a group at a time.
constexpr size_t kManyViewDeltaLimit = 2048;

namespace {

ByteView key_of(const KvEntry& e) { return e.key; }
ByteView key_of(const KvRecordRef& r) { return r.key; }
template <class Record>
KvPlace place_of(const Record& r) {
  return KvPlace{r.offset, r.length, r.type_flags};
}

}  // namespace

EngineResult<void> DiskKVStore::insert_many(std::span<const KvEntry> entries) {
  return insert_many_of(entries);
}

EngineResult<void> DiskKVStore::insert_many(std::span<const KvRecordRef> records) {
  return insert_many_of(records);
}

template <class Record>
EngineResult<void> DiskKVStore::insert_many_of(std::span<const Record> entries) {
  // Inside a transaction the records wait for the commit's hot tail
  // anyway: merged into the pages in fewer, larger flushes (an eighth of
  // what the block holds, about four records a page), a page is rewritten
  // far less often than once per 512 records. A small block still flushes
  // at 512, so it grows as early as it would.
  size_t limit = kHotBufferFlushThreshold;
  if (!undo_.empty()) {
    limit = std::clamp<size_t>(bucket_count_ * kKvPageSlots / 8, kHotBufferFlushThreshold,
                               kBatchHotBufferFlushThreshold);
  }
  uint64_t before = hot_.stamp();
  size_t unpublished = 0;  // the first record no view holds yet
  // Each key's page lies apart in memory and is rarely in the cache: the
  // pages of the keys a few records on are asked for while this one is
  // looked up, so the lookups do not each wait for memory in turn.
  constexpr size_t kFetchAhead = 8;
  for (size_t i = 0; i < std::min(kFetchAhead, entries.size()); ++i) {
    fetch_page_ahead(key_of(entries[i]));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const ByteView key = key_of(entries[i]);
    if (i + kFetchAhead < entries.size()) fetch_page_ahead(key_of(entries[i + kFetchAhead]));
    // remember_for_undo and contains_raw: a key's first change in the frame
    // takes one lookup for both (what it holds now is what undo restores).
    bool present = false;
    if (undo_.empty()) {
      present = contains_raw(key);
    } else {
      auto& frame = undo_.back();
      if (frame.contains(key)) {
        present = contains_raw(key);
      } else {
        const std::optional<KvPlace> now = lookup_place_raw(key);
        present = now.has_value();
        frame.remember(key, now);
      }
    }
    if (!present) ++entry_count_;
    hot_.insert_or_assign(key, place_of(entries[i]));
    if (++unsaved_ >= kHotTailWriteThreshold && undo_.empty()) FENNDB_TRY(flush_hot_buffer());
    if (hot_.size() >= limit && !pending_expansion_) {
      FENNDB_TRY(flush());  // publishes
      before = hot_.stamp();
      unpublished = i + 1;
    }
  }
  publish_changes(entries.subspan(unpublished), before, kManyViewDeltaLimit);
  return {};
}

void DiskKVStore::buffer_kv_entry(const KvEntry& entry) {
  if (hot_.insert_or_assign(entry)) ++entry_count_;
}

std::optional<KvEntry> DiskKVStore::find_live_entry(ByteView key) {
  if (auto hot = hot_.find(key)) {
    if (hot->deleted()) return std::nullopt;
    return hot;
  }
  const uint64_t bucket = bucket_for_hash(key, bucket_count_);
  Bytes page(page_size_);
  if (bucket >= bucket_count_ || !file_->read_exact_at(page_offset(bucket), page).ok()) {
    return std::nullopt;
  }
  auto found = find_in_page(page, hash_len_, key, false);
  if (!found.ok()) return std::nullopt;
  return *found;
}

bool DiskKVStore::mark_deleted(ByteView key, uint8_t flags) {
  std::optional<KvEntry> live = find_live_entry(key);
  if (!live) return false;
  remember_for_undo(key);
  live->type_flags = static_cast<uint8_t>((flags & 0xF0) | (live->type_flags & kKvTypeMask));
  const uint64_t before = hot_.stamp();
  hot_.insert_or_assign(*live);
  // Unsaved like an insert: without this the tick would not see it, and the
  // mark would be lost on a crash although the caller was told it was made.
  ++unsaved_;
  publish_change(*live, before);
  return true;
}

std::optional<KvStage> DiskKVStore::take_pending_expansion() {
  std::optional<KvStage> target = pending_expansion_;
  pending_expansion_.reset();
  return target;
}

// --- Read views --------------------------------------------------------------

void DiskKVStore::publish_read_view() {
  view_base_ = std::make_shared<const KvHotBuffer>(hot_);
  view_delta_.clear();
  auto view = std::make_shared<KvReadView>();
  view->base = view_base_;
  view->pages = pages_;
  view->bucket_count = bucket_count_;
  view->hash_algorithm = hash_algorithm_;
  published_stamp_ = hot_.stamp();
  published_ = true;
  cell_->store(std::move(view));
}

void DiskKVStore::publish_change(const KvEntry& entry, uint64_t before) {
  publish_changes(std::span<const KvEntry>(&entry, 1), before, kViewDeltaLimit);
}

template <class Record>
void DiskKVStore::publish_changes(std::span<const Record> entries, uint64_t before,
                                  size_t limit) {
  if (entries.empty()) return;
  if (!published_ || before != published_stamp_ || view_delta_.size() + entries.size() > limit) {
    publish_read_view();
    return;
  }
  for (const Record& entry : entries) view_delta_.insert_or_assign(key_of(entry), place_of(entry));
  auto view = std::make_shared<KvReadView>();
  view->hot = view_delta_;
  view->base = view_base_;
  view->pages = pages_;
  view->bucket_count = bucket_count_;
  view->hash_algorithm = hash_algorithm_;
  published_stamp_ = hot_.stamp();
  cell_->store(std::move(view));
}

void DiskKVStore::reload_read_view() {
  auto pages = std::make_shared<KvPageList>(*pages_);
  const uint64_t run_pages = std::max<uint64_t>(1, kOpenReadBytes / page_size_);
  Bytes run;
  bool all_read = true;
  for (uint64_t first = 0; first < bucket_count_; first += run_pages) {
    const uint64_t count = std::min(run_pages, bucket_count_ - first);
    run.resize(count * page_size_);
    if (file_->read_exact_at(page_offset(first), run).ok()) {
      for (uint64_t k = 0; k < count; ++k) {
        (*pages)[first + k] =
            make_page_image(ByteView(run).subspan(k * page_size_, page_size_), hash_len_);
      }
      continue;
    }
    // A run that cannot be read whole: page by page, keeping the copy of
    // any page that cannot be read.
    for (uint64_t b = first; b < first + count; ++b) {
      Bytes page(page_size_);
      if (file_->read_exact_at(page_offset(b), page).ok()) {
        (*pages)[b] = make_page_image(page, hash_len_);
      } else {
        all_read = false;
      }
    }
  }
  pages_ = std::move(pages);
  pages_current_ = all_read;
  publish_read_view();
}

void DiskKVStore::adopt_read_view_cell(std::shared_ptr<KvReadViewCell> cell) {
  cell_ = std::move(cell);
  reload_read_view();
}

void DiskKVStore::publish_into(std::shared_ptr<KvReadViewCell> cell) {
  cell_ = std::move(cell);
  publish_read_view();
}

// --- Hot tail ----------------------------------------------------------------

void DiskKVStore::filter_pending_voids(std::string_view context) {
  if (pending_voids_.empty()) return;
  const uint64_t start = wal_start();
  const size_t dropped = std::erase_if(pending_voids_, [&](const Void& v) {
    return !in_log_region(v.offset, v.size, start, hot_tail_offset_);
  });
  if (dropped > 0) {
    kv_log()->warn(
        "Dropped invalid pending void records before hot-tail persistence context={} dropped={} "
        "wal_start={} hot_tail_offset={}",
        context, dropped, start, hot_tail_offset_);
  }
}

HotTail DiskKVStore::emergency_hot_tail_spill() {
  HotTail t;
  t.entries = hot_.entries();
  filter_pending_voids("emergency hot-tail spill");
  t.voids = pending_voids_;
  return t;
}

// The block goes at hot_tail_offset and the file ends right after it, so a
// longer earlier hot tail leaves nothing behind.
EngineResult<void> DiskKVStore::write_hot_tail_now(std::string_view context, TailSync sync) {
  if (sync == TailSync::kSyncFirst || (sync == TailSync::kNow && pages_unsynced_)) {
    FENNDB_TRY_IO(file_->sync_data());
    pages_unsynced_ = false;
  }
  filter_pending_voids(context);
  tail_retired_ = false;  // from the first byte written, failed or not
  uint64_t end = FENNDB_TRY(write_hot_tail(*file_, hot_tail_offset_, hot_, pending_voids_, hash_len_));
  return end_file_at(end, sync);
}

// The file is cut only when an earlier, longer hot tail still reaches past
// `end`: a cut changes the file's metadata, which the data sync must then
// carry too.
EngineResult<void> DiskKVStore::end_file_at(uint64_t end, TailSync sync) {
  const uint64_t length = FENNDB_TRY_IO(file_->size());
  if (length > end) FENNDB_TRY_IO(file_->set_size(end));
  if (sync != TailSync::kByCaller) {
    FENNDB_TRY_IO(file_->sync_data());
    pages_unsynced_ = false;
  }
  return {};
}

EngineResult<void> DiskKVStore::flush_hot_buffer(TailSync sync) {
  if (unsaved_ == 0) return {};
  FENNDB_TRY(write_hot_tail_now("hot-buffer flush", sync));
  unsaved_ = 0;
  return {};
}

EngineResult<void> DiskKVStore::force_hot_tail_flush(TailSync sync) {
  return write_hot_tail_now("force hot-tail flush", sync);
}

void DiskKVStore::set_pending_voids(std::vector<Void> voids) {
  pending_voids_ = std::move(voids);
  filter_pending_voids("set pending voids");
}

DiskKVStore::~DiskKVStore() {
  if (hot_.empty()) return;
  auto r = flush();
  if (!r.ok()) kv_log()->error("DiskKVStore: failed to flush on drop: {}", r.error().to_string());
}

}  // namespace fenndb::engine
