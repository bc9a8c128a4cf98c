// DiskKVStore: a whole KV block laid out from a list of records in one
// pass, for a rebuild of the index and a growth of the block.
//
//   records -> bucket order (a stable counting sort on each record's bucket)
//   -> window after window of neighbouring pages: each page encoded where it
//      lies in the window, then the window written with one call
//
// A page holds its bucket's records in the order given, a later record of a
// key in place of an earlier one, as page_upsert builds it; records past the
// 32nd of a bucket stay in the hot buffer. Nothing but the window and one
// image per page that holds records is allocated.
//
// With SamePages::kKeep the old bytes of each window are read first, and a
// page whose old bytes pass their check and hold exactly the records it is
// to hold is left on disk as it is (and kept in memory as those bytes). The
// slot order inside a page means nothing, so such a page is the same page.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/disk_kv_store.h"
#include "engine/kv_pages.h"

namespace fenndb::engine {
namespace {

// Pages are laid out and written this many bytes at a time.
constexpr size_t kWindowBytes = size_t{4} << 20;
// Pages that keep their bytes between two changed ones are written again
// rather than split the write, up to this many.
constexpr size_t kRewriteGapPages = 8;

// Whether `old_bytes` (a page as the file holds it) is a sound page holding
// exactly the `count` slots `fresh` (just sealed) holds, in any order.
bool holds_same_slots(ByteView old_bytes, ByteView fresh, size_t count, size_t hash_len) {
  if (count == 0) return std::memcmp(old_bytes.data(), fresh.data(), fresh.size()) == 0;
  // Cheap tests first: only a page that may match pays for its CRC.
  if (std::memcmp(old_bytes.data(), fresh.data(), 4) != 0 ||
      std::memcmp(old_bytes.data() + 8, fresh.data() + 8, 2) != 0) {
    return false;
  }
  const size_t slot = kv_slot_size(hash_len);
  const uint8_t* old_slots = old_bytes.data() + kKvPageHeaderSize;
  const uint8_t* new_slots = fresh.data() + kKvPageHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    bool found = false;
    for (size_t j = 0; j < count && !found; ++j) {
      found = std::memcmp(new_slots + i * slot, old_slots + j * slot, slot) == 0;
    }
    if (!found) return false;
  }
  // The new slots are of distinct keys: all found means the same set.
  auto verdict = validate_page(old_bytes, hash_len);
  return verdict.ok() && !verdict->empty && verdict->slot_count == count;
}

}  // namespace

EngineResult<void> DiskKVStore::rewrite_at_stage(unsigned stage, std::span<const KvEntry> entries) {
  return lay_out_block(stage, entries, SamePages::kWrite);
}

EngineResult<std::unique_ptr<DiskKVStore>> DiskKVStore::create_with_entries(
    std::unique_ptr<File> file, const KvStoreLayout& layout, std::span<const KvEntry> entries,
    SamePages same) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), layout));
  if (auto r = s->lay_out_block(s->stage_, entries, same); !r.ok()) {
    s->clear_hot_buffer();  // its drop must not write
    return std::move(r).error();
  }
  s->publish_read_view();
  return s;
}

EngineResult<void> DiskKVStore::lay_out_block(unsigned stage, std::span<const KvEntry> entries,
                                              SamePages same) {
  // Views from before may still read pages a lazy open left on disk: they
  // are taken into memory before the block is written over.
  if (const auto& source = pages_->source()) FENNDB_TRY(source->load_all());
  // Until the new block is written whole, the empty in-memory pages are not the file's.
  pages_current_ = false;
  set_stage(stage);
  hot_.clear();
  unsaved_ = 0;
  set_entry_count(entries.size());  // also drops a lazy open's uncounted pages

  // The records of bucket b are entries[order[i]] for i in [first[b], first[b + 1]).
  std::vector<uint64_t> bucket(entries.size());
  std::vector<size_t> first(bucket_count_ + 1, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    bucket[i] = bucket_for_hash(entries[i].key, bucket_count_);
    ++first[bucket[i] + 1];
  }
  for (uint64_t b = 0; b < bucket_count_; ++b) first[b + 1] += first[b];
  std::vector<size_t> order(entries.size());
  {
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < entries.size(); ++i) order[next[bucket[i]]++] = i;
  }
  bucket = {};

  const size_t p = page_size_;
  const uint64_t window_pages = std::max<uint64_t>(1, kWindowBytes / p);
  Bytes fresh(
      static_cast<size_t>(std::min(window_pages, std::max<uint64_t>(bucket_count_, 1)) * p));
  Bytes disk;
  bool compare = same == SamePages::kKeep;
  auto pages = std::make_shared<KvPageList>(*pages_);  // zero pages from set_stage
  std::vector<const KvEntry*> slots;
  slots.reserve(kKvPageSlots);
  std::vector<uint8_t> kept;
  // After a failed write the pages are still laid out in memory, as the
  // store then holds them, but nothing more is written.
  std::optional<IoError> failed;
  auto write = [&](uint64_t at, ByteView bytes) {
    if (failed) return;
    if (auto r = file_->write_at(at, bytes); !r.ok()) failed = std::move(r).error();
  };
  for (uint64_t from = 0; from < bucket_count_; from += window_pages) {
    const size_t count = static_cast<size_t>(std::min(window_pages, bucket_count_ - from));
    const std::span<uint8_t> out(fresh.data(), count * p);
    // A block that cannot be read back whole is written whole.
    if (failed) compare = false;
    if (compare) {
      disk.resize(out.size());
      compare = file_->read_exact_at(page_offset(from), disk).ok();
    }
    kept.assign(count, 0);
    for (size_t k = 0; k < count; ++k) {
      const uint64_t b = from + k;
      slots.clear();
      for (size_t i = first[b]; i < first[b + 1]; ++i) {
        const KvEntry& e = entries[order[i]];
        auto same_key = std::find_if(slots.begin(), slots.end(),
                                     [&](const KvEntry* s) { return s->key == e.key; });
        if (same_key != slots.end()) {
          *same_key = &e;
        } else if (slots.size() < kKvPageSlots) {
          slots.push_back(&e);
        } else {
          hot_.insert_or_assign(e);
          ++unsaved_;
        }
      }
      const std::span<uint8_t> page = out.subspan(k * p, p);
      if (slots.empty()) {
        std::fill(page.begin(), page.end(), uint8_t{0});
      } else {
        for (size_t i = 0; i < slots.size(); ++i) put_page_slot(page, i, *slots[i], hash_len_);
        seal_page(page, slots.size(), hash_len_);
      }
      const ByteView old_page = compare ? ByteView(disk).subspan(k * p, p) : ByteView();
      kept[k] = compare && holds_same_slots(old_page, page, slots.size(), hash_len_);
      // Empty pages keep set_stage's shared zero image.
      if (!slots.empty()) {
        // Well formed by construction (or checked just now): no second check.
        (*pages)[b] = page_image(kept[k] ? old_page : ByteView(page), slots.size());
      }
    }
    // Runs of changed pages, each written with one call; a short stretch
    // of kept pages between two changed ones is written with them, as the
    // file holds it.
    for (size_t k = 0; k < count;) {
      if (kept[k]) {
        ++k;
        continue;
      }
      size_t end = k + 1;
      for (size_t next = end; next < count && next <= end + kRewriteGapPages; ++next) {
        if (!kept[next]) end = next + 1;
      }
      for (size_t j = k; j < end; ++j) {
        if (kept[j]) std::memcpy(out.data() + j * p, disk.data() + j * p, p);
      }
      write(page_offset(from + k), ByteView(out).subspan(k * p, (end - k) * p));
      k = end;
    }
  }
  // The bytes after the last page belong to no page; the block holds zeros there.
  const uint64_t tail_at = page_offset(bucket_count_);
  const size_t tail = static_cast<size_t>(kv_block_length_ - bucket_count_ * p);
  if (tail > 0) {
    const Bytes zeros(tail, 0);
    bool zero_already = false;
    if (compare && !failed) {
      disk.resize(tail);
      zero_already = file_->read_exact_at(tail_at, disk).ok() && disk == zeros;
    }
    if (!zero_already) write(tail_at, zeros);
  }
  pages_ = std::move(pages);
  if (failed) return engine_error_from_io(std::move(*failed));
  pages_current_ = true;
  return {};
}

}  // namespace fenndb::engine
