// DiskKVStore: a whole KV block laid out from a list of records in one
// pass, for a rebuild of the index and a growth of the block.
//
//   records -> bucket order (a stable counting sort on each record's bucket;
//      none needed when they come sorted by key, as a rebuild's do)
//   -> window after window of neighbouring pages: the pages of a window are
//      encoded where they lie in it, in parts on the caller and whichever
//      workers are free, then the window is written with one call per run
//      of changed pages, in offset order, on the caller
//
// A page holds its bucket's records in the order given, a later record of a
// key in place of an earlier one, as page_upsert builds it; records past the
// 32nd of a bucket stay in the hot buffer. Nothing but the window and, for a
// growth, one image per page that holds records is allocated.
//
// With SamePages::kKeep the old bytes of each window are read first, and a
// page whose old bytes pass their check and hold exactly the records it is
// to hold is left on disk as it is. The slot order inside a page means
// nothing, so such a page is the same page.
//
// A store made here for a rebuild keeps no page in memory: once the block
// is written, the file holds every page as the store would, and each is read
// and checked when first used, as after a clean open. Making an image of
// every page up front cost about as much as the rest of the layout. A growth
// (rewrite_at_stage) keeps its pages in memory.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "engine/disk_kv_store.h"
#include "engine/kv_pages.h"
#include "engine/parallel_parts.h"
#include "platform/memory_hint.h"

namespace fenndb::engine {
namespace {

// Pages are laid out and written this many bytes at a time.
constexpr size_t kWindowBytes = size_t{4} << 20;
// Pages that keep their bytes between two changed ones are written again
// rather than split the write, up to this many.
constexpr size_t kRewriteGapPages = 8;
// A window is encoded in parts of at least this many pages.
constexpr size_t kPagesPerPart = 256;

// Whether `old_bytes` (a page as the file holds it) is a sound page holding
// exactly the `count` slots `fresh` (just sealed) holds, in any order.
bool holds_same_slots(ByteView old_bytes, ByteView fresh, size_t count, size_t hash_len) {
  // A page laid out before from the same records is the same to the byte,
  // and sound since `fresh` is.
  if (std::memcmp(old_bytes.data(), fresh.data(), fresh.size()) == 0) return true;
  if (count == 0) return false;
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

// The records of a span of KvEntry, as the layout reads them.
struct EntryRecords {
  std::span<const KvEntry> entries;
  size_t size() const { return entries.size(); }
  ByteView key(size_t i) const { return entries[i].key; }
  uint64_t offset(size_t i) const { return entries[i].offset; }
  uint32_t length(size_t i) const { return entries[i].length; }
  uint8_t type_flags(size_t i) const { return entries[i].type_flags; }
  KvEntry entry(size_t i) const { return entries[i]; }
};

// The first eight bytes of a key, zero-padded: two keys that differ here
// differ.
uint64_t head_of(ByteView key) {
  uint64_t h = 0;
  if (!key.empty()) std::memcpy(&h, key.data(), std::min<size_t>(8, key.size()));
  return h;
}

}  // namespace

EngineResult<void> DiskKVStore::rewrite_at_stage(unsigned stage, std::span<const KvEntry> entries) {
  return lay_out_records(stage, EntryRecords{entries}, SamePages::kWrite, PagesAfter::kInMemory,
                         nullptr);
}

EngineResult<std::unique_ptr<DiskKVStore>> DiskKVStore::create_with_entries(
    std::unique_ptr<File> file, const KvStoreLayout& layout, std::span<const KvEntry> entries,
    SamePages same, WorkerPool* workers) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), layout));
  if (auto r = s->lay_out_records(s->stage_, EntryRecords{entries}, same, PagesAfter::kFromFile,
                                  workers);
      !r.ok()) {
    s->clear_hot_buffer();  // its drop must not write
    return std::move(r).error();
  }
  s->publish_read_view();
  return s;
}

EngineResult<std::unique_ptr<DiskKVStore>> DiskKVStore::create_with_records(
    std::unique_ptr<File> file, const KvStoreLayout& layout, const PackedKvRecords& records,
    SamePages same, WorkerPool* workers) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), layout));
  if (auto r = s->lay_out_records(s->stage_, records, same, PagesAfter::kFromFile, workers);
      !r.ok()) {
    s->clear_hot_buffer();  // its drop must not write
    return std::move(r).error();
  }
  s->publish_read_view();
  return s;
}

template <class Records>
EngineResult<void> DiskKVStore::lay_out_records(unsigned stage, const Records& records,
                                                SamePages same, PagesAfter after,
                                                WorkerPool* workers) {
  // Views from before may still read pages a lazy open left on disk: they
  // are taken into memory before the block is written over.
  if (const auto& source = pages_->source()) FENNDB_TRY(source->load_all());
  // Until the new block is written whole, the empty in-memory pages are not the file's.
  pages_current_ = false;
  set_stage(stage);
  hot_.clear();
  unsaved_ = 0;
  const size_t n = records.size();
  set_entry_count(n);  // also drops a lazy open's uncounted pages

  // The records of bucket b are records[at(i)] for i in [first[b], first[b + 1]).
  std::vector<uint64_t> bucket;
  resize_for_writes(bucket, n);
  std::vector<size_t> first(bucket_count_ + 1, 0);
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    bucket[i] = bucket_for_hash(records.key(i), bucket_count_);
    ++first[bucket[i] + 1];
    sorted = sorted && (i == 0 || bucket[i - 1] <= bucket[i]);
  }
  for (uint64_t b = 0; b < bucket_count_; ++b) first[b + 1] += first[b];
  std::vector<size_t> order;
  if (!sorted) {
    resize_for_writes(order, n);
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; ++i) order[next[bucket[i]]++] = i;
  }
  bucket = {};
  auto at = [&](size_t i) { return sorted ? i : order[i]; };

  const size_t p = page_size_;
  const uint64_t window_pages = std::max<uint64_t>(1, kWindowBytes / p);
  const size_t max_count =
      static_cast<size_t>(std::min(window_pages, std::max<uint64_t>(bucket_count_, 1)));
  Bytes fresh;
  resize_for_writes(fresh, max_count * p);
  Bytes disk;
  if (same == SamePages::kKeep) reserve_for_writes(disk, max_count * p);
  bool compare = same == SamePages::kKeep;
  const bool in_memory = after == PagesAfter::kInMemory;
  // Zero pages from set_stage; only filled when the pages stay in memory.
  auto pages = std::make_shared<KvPageList>(in_memory ? *pages_ : KvPageList());
  std::vector<KvPageBuffer> images(in_memory ? max_count : 0);
  std::vector<uint8_t> kept;
  // A window's parts: its records a full page refused, and whether its old
  // bytes could be read; each written by its own part only.
  struct Part {
    std::vector<size_t> overflow;
    bool read_back = true;
  };
  std::vector<Part> parts;
  // After a failed write the pages are still laid out in memory, as the
  // store then holds them, but nothing more is written.
  std::optional<IoError> failed;
  auto write = [&](uint64_t at_offset, ByteView bytes) {
    if (failed) return;
    if (auto r = file_->write_at(at_offset, bytes); !r.ok()) {
      failed = std::move(r).error();
      return;
    }
    if (bytes.size() >= kKvWritebackBytes) file_->start_writeback(at_offset, bytes.size());
  };
  for (uint64_t from = 0; from < bucket_count_; from += window_pages) {
    const size_t count = static_cast<size_t>(std::min(window_pages, bucket_count_ - from));
    const std::span<uint8_t> out(fresh.data(), count * p);
    // A block that cannot be read back whole is written whole.
    if (failed) compare = false;
    if (compare) disk.resize(out.size());
    kept.assign(count, 0);
    const size_t part_count =
        workers == nullptr ? 1 : std::max<size_t>(1, std::min<size_t>(8, count / kPagesPerPart));
    parts.assign(part_count, Part{});
    // Pages [begin, end) of the window: their old bytes read, each page
    // encoded and compared with them.
    auto lay_out_part = [&](size_t part) {
      const size_t begin = count * part / part_count;
      const size_t end = count * (part + 1) / part_count;
      Part& mine = parts[part];
      if (compare) {
        const std::span<uint8_t> old_bytes = std::span(disk).subspan(begin * p, (end - begin) * p);
        mine.read_back = file_->read_exact_at(page_offset(from + begin), old_bytes).ok();
      }
      const bool compare_here = compare && mine.read_back;
      std::array<size_t, kKvPageSlots> slots;
      std::array<uint64_t, kKvPageSlots> heads;
      for (size_t k = begin; k < end; ++k) {
        const uint64_t b = from + k;
        size_t used = 0;
        for (size_t i = first[b]; i < first[b + 1]; ++i) {
          const size_t r = at(i);
          const ByteView key = records.key(r);
          const uint64_t head = head_of(key);
          size_t same_key = used;
          for (size_t j = 0; j < used && same_key == used; ++j) {
            if (heads[j] == head && std::ranges::equal(records.key(slots[j]), key)) same_key = j;
          }
          if (same_key != used) {
            slots[same_key] = r;
          } else if (used < kKvPageSlots) {
            heads[used] = head;
            slots[used++] = r;
          } else {
            mine.overflow.push_back(r);
          }
        }
        const std::span<uint8_t> page = out.subspan(k * p, p);
        if (used == 0) {
          std::fill(page.begin(), page.end(), uint8_t{0});
        } else {
          for (size_t i = 0; i < used; ++i) {
            const size_t r = slots[i];
            put_page_slot(page, i, records.key(r), records.type_flags(r), records.offset(r),
                          records.length(r), hash_len_);
          }
          seal_page(page, used, hash_len_);
        }
        const ByteView old_page = compare_here ? ByteView(disk).subspan(k * p, p) : ByteView();
        kept[k] = compare_here && holds_same_slots(old_page, page, used, hash_len_);
        // Empty pages keep set_stage's shared zero image. Well formed by
        // construction (or checked just now): no second check.
        if (in_memory) {
          images[k] = used == 0 ? nullptr : page_image(kept[k] ? old_page : ByteView(page), used);
        }
      }
    };
    if (part_count == 1) {
      lay_out_part(0);
    } else {
      workers->run_in_parts(part_count, lay_out_part);
    }
    bool read_back = true;
    for (Part& part : parts) {
      read_back = read_back && part.read_back;
      for (size_t r : part.overflow) {
        hot_.insert_or_assign(records.entry(r));
        ++unsaved_;
      }
    }
    if (compare && !read_back) {
      compare = false;
      kept.assign(count, 0);
    }
    if (in_memory) {
      for (size_t k = 0; k < count; ++k) {
        if (images[k]) (*pages)[from + k] = std::move(images[k]);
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
  if (failed) {
    // What the store holds when the file may not: the pages as laid out.
    if (in_memory) pages_ = std::move(pages);
    return engine_error_from_io(std::move(*failed));
  }
  if (in_memory) {
    pages_ = std::move(pages);
  } else {
    source_ = std::make_shared<KvPageSource>(file_, kv_block_offset_, bucket_count_, hash_len_);
    pages_ = std::make_shared<const KvPageList>(bucket_count_, source_);
  }
  pages_current_ = true;
  return {};
}

}  // namespace fenndb::engine
