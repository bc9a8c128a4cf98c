// DiskKVStore: merging the hot buffer into the bucket pages, the resize
// request when a page is full, and the bulk paths used by expansions. A
// block laid out whole is in kv_block_layout.cc.
//
// One flush costs one read and one write per modified page and one sync for
// all of them: records are grouped by bucket before the file is touched.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "engine/disk_kv_store.h"
#include "engine/engine_logs.h"
#include "engine/kv_pages.h"
#include "engine/metrics.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// The most a flush reads or writes of neighbouring pages in one call.
constexpr size_t kPageRunBytes = size_t{1} << 20;

}  // namespace

// The page on disk is the base of the merge. When it fails its check the
// store's own copy (the page as it last read or wrote it) stands in: the
// damage happened on disk after that, and the copy together with the hot
// buffer holds every record of the bucket.
std::optional<std::vector<KvEntry>> DiskKVStore::mergeable_slots(uint64_t bucket,
                                                                 ByteView on_disk) {
  auto slots = decode_page(on_disk, hash_len_);
  if (slots.ok()) return std::move(*slots);
  // A page never read since a lazy open has no copy apart from the disk.
  if (const KvPageImage* held = pages_->loaded(bucket)) {
    auto copy = decode_page(held->bytes, hash_len_);
    if (copy.ok()) {
      kv_log()->warn("Corrupt KV page at bucket {}: {}. Rewriting it from the in-memory copy.",
                     bucket, slots.error().to_string());
      return std::move(*copy);
    }
  }
  // Neither is sound: whatever the page held is known only to the log. Leave
  // the page as it is, so the next open fails its check and rebuilds the
  // index from the log, and keep this bucket's records in the hot buffer.
  kv_log()->warn(
      "Corrupt KV page at bucket {}: {}. Keeping it for the index rebuild at the next open; its "
      "new records stay in the hot buffer.",
      bucket, slots.error().to_string());
  needs_dirty_startup_ = true;
  return std::nullopt;
}

size_t DiskKVStore::merge_page(ByteView base, size_t count, std::span<const uint32_t> records,
                               std::span<uint8_t> out, std::vector<KvEntry>& overflow) const {
  const size_t slot_size = kv_slot_size(hash_len_);
  // The page's slots as they stand (each is exactly what put_page_slot
  // writes for its decoded record), then the records over them.
  std::fill_n(out.begin(), kKvPageHeaderSize, uint8_t{0});
  std::copy_n(base.begin() + kKvPageHeaderSize, count * slot_size,
              out.begin() + kKvPageHeaderSize);
  for (const uint32_t i : records) {
    const ByteView key = hot_.key(i);
    size_t at = 0;
    // A key of another length never equals a decoded one.
    if (key.size() == hash_len_) {
      // The first eight bytes rule out nearly every other slot (H is at
      // least 32).
      const uint64_t head = load_le<uint64_t>(key.data());
      const uint8_t* slot = out.data() + kKvPageHeaderSize;
      while (at < count && (load_le<uint64_t>(slot) != head ||
                            std::memcmp(slot, key.data(), hash_len_) != 0)) {
        ++at;
        slot += slot_size;
      }
    } else {
      at = count;
    }
    if (at == count) {
      if (count >= kKvPageSlots) {
        overflow.push_back(hot_.entry(i));
        continue;
      }
      ++count;
    }
    const KvPlace p = hot_.place(i);
    put_page_slot(out, at, key, p.type_flags, p.offset, p.length, hash_len_);
  }
  seal_page(out, count, hash_len_);
  return count;
}

// The most untouched pages a flush writes again to join two runs.
constexpr uint64_t kMaxGapPages = 8;

bool DiskKVStore::held_sound(uint64_t from, uint64_t to) const {
  for (uint64_t b = from; b < to; ++b) {
    const KvPageImage* image = pages_->loaded(b);
    if (image == nullptr || !image->slot_count || image->bytes.size() != page_size_) return false;
  }
  return true;
}

EngineResult<DiskKVStore::PageWrite> DiskKVStore::write_pages(PageSync sync) {
  // (bucket, hot-buffer record), sorted: each bucket's records in the order
  // they came in. A flush of about as many records as the block has pages
  // counts them out by bucket instead of sorting.
  std::vector<std::pair<uint64_t, uint32_t>> by_bucket(hot_.size());
  for (size_t i = 0; i < hot_.size(); ++i) {
    by_bucket[i] = {bucket_for_hash(hot_.key(i), bucket_count_), static_cast<uint32_t>(i)};
  }
  if (bucket_count_ == 0 || bucket_count_ > 4 * by_bucket.size()) {
    std::sort(by_bucket.begin(), by_bucket.end());
  } else {
    std::vector<uint32_t> at(bucket_count_ + 1, 0);  // where each bucket's records start
    for (const auto& [bucket, i] : by_bucket) ++at[bucket + 1];
    for (size_t b = 0; b < bucket_count_; ++b) at[b + 1] += at[b];
    std::vector<std::pair<uint64_t, uint32_t>> counted(by_bucket.size());
    for (const auto& r : by_bucket) counted[at[r.first]++] = r;
    by_bucket = std::move(counted);
  }

  PageWrite w;
  auto pages = std::make_shared<KvPageList>(*pages_);
  pages_unsynced_ = true;  // from the first write on, failed or not
  // Neighbouring buckets are read with one call and written with one: a
  // flush that touches most of the block (a rebuild) costs a few large
  // calls, not two per page.
  const size_t max_run = std::max<size_t>(1, kPageRunBytes / page_size_);
  Bytes run;
  std::vector<uint32_t> records;
  // The pages written out next, one part each: a changed page is merged
  // straight into its new image, which the part points into, and a gap
  // page is its held image; nothing is copied into a run buffer first.
  std::vector<ByteView> parts;
  std::vector<std::pair<uint64_t, KvPageBuffer>> fresh;  // the new images among them
  for (size_t it = 0; it < by_bucket.size();) {
    // The run: neighbouring buckets from by_bucket[it], at most max_run.
    // With the pages known to be the file's, a short gap of untouched
    // pages joins the run, written again as they are: one call instead of
    // two, and the same bytes on disk.
    const uint64_t first = by_bucket[it].first;
    size_t end = it;
    size_t count = 0;
    while (end < by_bucket.size() && count < max_run) {
      const uint64_t bucket = by_bucket[end].first;
      if (bucket != first + count) {
        const uint64_t gap = bucket - (first + count);
        if (!pages_current_ || gap > kMaxGapPages || count + gap >= max_run ||
            !held_sound(first + count, bucket)) {
          break;
        }
        count += gap;
      }
      while (end < by_bucket.size() && by_bucket[end].first == bucket) ++end;
      ++count;
    }
    // The store's copy is the page as it last read or wrote it; when that
    // is known to be what the file holds, the pages are not read back (a
    // page a lazy open has not read yet is read once, through its source).
    if (!pages_current_) {
      run.resize(count * page_size_);
      FENNDB_TRY_IO(file_->read_exact_at(page_offset(first), run));
      // Views that never read these pages must go on seeing them as they
      // are now, not as written below.
      for (size_t k = 0; k < count; ++k) {
        pages_->keep_old(first + k, ByteView(run).subspan(k * page_size_, page_size_));
      }
    }
    parts.clear();
    fresh.clear();
    uint64_t write_from = first;  // the first bucket of the pages in parts
    auto write_out = [&]() -> EngineResult<void> {
      if (parts.empty()) return {};
      FENNDB_TRY_IO(file_->write_gather_at(page_offset(write_from), parts));
      if (parts.size() * page_size_ >= kKvWritebackBytes) {
        file_->start_writeback(page_offset(write_from), parts.size() * page_size_);
      }
      for (auto& [bucket, image] : fresh) (*pages)[bucket] = std::move(image);
      write_from += parts.size();
      parts.clear();
      fresh.clear();
      return {};
    };
    for (size_t k = 0; k < count; ++k) {
      const uint64_t bucket = first + k;
      records.clear();
      for (; it < end && by_bucket[it].first == bucket; ++it) records.push_back(by_bucket[it].second);
      if (records.empty()) {
        // A gap page: its bytes as the file holds them.
        parts.push_back(pages_->loaded(bucket)->bytes);
        continue;
      }
      // Through the source, a page not read yet is kept as it is before it
      // is written over: views that never read it still see it so.
      std::optional<size_t> sound;
      ByteView base;
      if (pages_current_) {
        const KvPageImage* image = FENNDB_TRY(pages_->page(bucket));
        base = image->bytes;
        sound = image->slot_count;
      } else {
        base = ByteView(run).subspan(k * page_size_, page_size_);
        if (auto verdict = validate_page(base, hash_len_); verdict.ok()) sound = verdict->slot_count;
      }
      if (sound) {
        // Just encoded: its slot count is known, no need to check it again.
        KvPageDraft draft(page_size_);
        draft.set_slot_count(merge_page(base, *sound, records, draft.bytes(), w.overflow));
        parts.push_back(draft.image().bytes);
        fresh.emplace_back(bucket, draft.share());
        ++w.modified;
        continue;
      }
      std::optional<std::vector<KvEntry>> slots = mergeable_slots(bucket, base);
      if (!slots) {
        // A kept page is not rewritten: the pages before it go out now.
        FENNDB_TRY(write_out());
        write_from = bucket + 1;
        w.kept.push_back(bucket);
        continue;
      }
      for (const uint32_t i : records) {
        KvEntry e = hot_.entry(i);
        if (!page_upsert(*slots, e)) w.overflow.push_back(std::move(e));
      }
      KvPageDraft draft(page_size_);
      const Bytes page = encode_page(*slots, hash_len_);
      std::copy(page.begin(), page.end(), draft.bytes().begin());
      draft.set_slot_count(slots->size());
      parts.push_back(draft.image().bytes);
      fresh.emplace_back(bucket, draft.share());
      ++w.modified;
    }
    FENNDB_TRY(write_out());
  }
  if (sync == PageSync::kNow) {
    FENNDB_TRY_IO(file_->sync_data());
    pages_unsynced_ = false;
  }
  pages_ = std::move(pages);
  return w;
}

void DiskKVStore::retain_unwritten(const PageWrite& w) {
  if (w.kept.empty() && w.overflow.empty()) {
    // Emptied in place: the buffer fills up again to the same size before
    // the next flush, without growing its arrays afresh.
    hot_.clear();
    return;
  }
  KvHotBuffer left;
  if (!w.kept.empty()) {
    const std::set<uint64_t> kept(w.kept.begin(), w.kept.end());
    for (size_t i = 0; i < hot_.size(); ++i) {
      if (kept.contains(bucket_for_hash(hot_.key(i), bucket_count_)))
        left.insert_or_assign(hot_.entry(i));
    }
  }
  for (const KvEntry& e : w.overflow) left.insert_or_assign(e);
  hot_ = std::move(left);
}

EngineResult<void> DiskKVStore::flush() {
  if (hot_.empty()) return {};
  const auto started = std::chrono::steady_clock::now();
  kv_log()->debug(
      "flush: starting write_buffer_len={} bucket_count={} stage={} kv_block_offset={} "
      "kv_block_length={}",
      hot_.size(), bucket_count_, stage_, kv_block_offset_, kv_block_length_);

  // Inside a transaction no header can name a hot tail before the commit,
  // whose one sync makes these pages durable together with the hot tail it
  // writes, before its header: the pages need neither a sync nor a hot
  // tail of their own. Until then the header on disk names a hot tail that
  // must not still be readable once these pages start to reach the disk:
  // a page written in place may be torn by a power cut, and an open that
  // found that hot tail would open clean on it (and on pages naming entries
  // the cut lost) instead of rebuilding the index. Outside a transaction the
  // same holds until this flush writes its own hot tail.
  const bool in_transaction = !undo_.empty();
  if (!in_transaction || !tail_retired_) FENNDB_TRY(retire_hot_tail());
  PageWrite w =
      FENNDB_TRY(write_pages(in_transaction ? PageSync::kByCaller : PageSync::kNow));
  // Overflow records go straight back, before the view is published: a
  // reader must never see a view that lacks a record already acknowledged.
  retain_unwritten(w);
  kv_log()->debug("flush: pages written overflow_count={} modified_buckets={}", w.overflow.size(),
                  w.modified);
  publish_read_view();

  if (w.overflow.empty() && in_transaction) {
    // The commit writes the hot tail, with whatever records are left.
  } else if (w.overflow.empty()) {
    kv_log()->debug("flush: all entries fit in pages, clearing hot tail hot_tail_offset={}",
                    hot_tail_offset_);
    // Normally an empty hot tail; records of a page kept for the rebuild
    // stay in it. Written once: it is all the unsaved records there are.
    filter_pending_voids("kv flush page-hot-tail update");
    tail_retired_ = false;
    auto end = write_hot_tail(*file_, hot_tail_offset_, hot_, pending_voids_, hash_len_);
    if (!end.ok()) {
      return EngineError::io(IoError::other(
          fmt::format("Failed to write hot tail after page flush: {}", end.error().to_string())));
    }
    FENNDB_TRY(end_file_at(*end));
    unsaved_ = 0;
  } else {
    FENNDB_TRY(resize());
    kv_log()->debug(
        "flush: writing overflow entries to hot tail (resize blocked) overflow_count={} "
        "hot_tail_offset={}",
        hot_.size(), hot_tail_offset_);
    FENNDB_TRY(write_hot_tail_now("resize-blocked hot-tail flush"));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  metrics::histogram(metrics::kKvFlushDurationSeconds).record(took.count());
  return {};
}

// What lies at hot_tail_offset_ is past the end of the log: the hot tail
// last written there, or bytes nothing reads. A hot tail there is made
// unreadable (its magic zeroed), and the sync puts that, together with
// every entry written over an older hot tail, on disk before any page.
EngineResult<void> DiskKVStore::retire_hot_tail() {
  const uint64_t length = FENNDB_TRY_IO(file_->size());
  if (length >= hot_tail_offset_ && length - hot_tail_offset_ >= kHotTailHeadSize) {
    static constexpr uint8_t kNoMagic[4] = {0, 0, 0, 0};
    FENNDB_TRY_IO(file_->write_at(hot_tail_offset_, ByteView(kNoMagic, sizeof kNoMagic)));
  }
  FENNDB_TRY_IO(file_->sync_data());
  pages_unsynced_ = false;
  tail_retired_ = true;
  return {};
}

EngineResult<void> DiskKVStore::resize() {
  const KvStage target = static_cast<KvStage>(std::min<unsigned>(stage_ + 1u, kKvMaxStage));
  if (target == stage_) {
    return EngineError::io(IoError::other("KV store at maximum stage — cannot resize further"));
  }
  const KvStageCapacity cap = kv_stage_capacity(target, page_size_);
  kv_log()->debug("KV block expansion needed: stage {} requires {}B, current block is {}B", target,
                 cap.bucket_count * page_size_, kv_block_length_);
  pending_expansion_ = target;
  return {};
}

EngineResult<void> DiskKVStore::flush_to_pages() {
  if (hot_.empty()) return {};
  PageWrite w = FENNDB_TRY(write_pages(PageSync::kNow));
  retain_unwritten(w);
  return {};
}

EngineResult<std::vector<KvEntry>> DiskKVStore::read_all_entries() {
  KvHotBuffer all;  // one record per key, a later one replacing an earlier one
  // Neighbouring pages are read with one call.
  const uint64_t run_pages = std::max<uint64_t>(1, kPageRunBytes / page_size_);
  Bytes run;
  for (uint64_t first = 0; first < bucket_count_; first += run_pages) {
    const uint64_t count = std::min(run_pages, bucket_count_ - first);
    run.resize(count * page_size_);
    FENNDB_TRY_IO(file_->read_exact_at(page_offset(first), run));
    for (uint64_t k = 0; k < count; ++k) {
      // A growth of the block writes over every page after this.
      pages_->keep_old(first + k, ByteView(run).subspan(k * page_size_, page_size_));
      std::optional<std::vector<KvEntry>> slots =
          mergeable_slots(first + k, ByteView(run).subspan(k * page_size_, page_size_));
      if (!slots) continue;
      for (const KvEntry& e : *slots) all.insert_or_assign(e);
    }
  }
  for (size_t i = 0; i < hot_.size(); ++i) all.insert_or_assign(hot_.entry(i));
  return all.entries();
}

void DiskKVStore::bulk_insert(std::span<const KvEntry> entries) {
  for (const KvEntry& e : entries) {
    if (!contains_raw(e.key)) ++entry_count_;
    hot_.insert_or_assign(e);
    if (hot_.size() < kHotBufferFlushThreshold) continue;
    auto r = flush_to_pages();
    if (!r.ok()) kv_log()->warn("Flush failed during bulk_insert: {}", r.error().to_string());
  }
}

}  // namespace fenndb::engine
