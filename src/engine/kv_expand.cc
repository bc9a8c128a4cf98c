// Growing the KV block: the plan, the copy of the growth zone, the fillers,
// the expansion at open, the placement of a first block and the step that
// writes the new pages of an online expansion. The protocol is described in
// kv_expand.h and in FORMAT.md.
#include "engine/kv_expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "engine/engine_logs.h"
#include "engine/entry_scanner.h"
#include "engine/hot_tail.h"
#include "engine/kv_pages.h"
#include "engine/log_region.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// A buffer this size stays in the CPU caches and is reused for every chunk:
// a buffer of the whole zone costs a page fault and a clearing per page.
constexpr uint64_t kMoveChunk = uint64_t{4} << 20;
constexpr uint64_t kZeroPiece = 65536;
constexpr uint64_t kVoidPiece = uint64_t{1} << 20;

auto& expand_log() {
  static auto logger = log::get("fenndb::engine::kv_expand");
  return logger;
}

uint64_t block_size_of(KvStage stage, uint16_t hash_algorithm) {
  return kv_stage_capacity(stage, kv_page_size(hash_length(hash_algorithm))).block_size;
}

EngineResult<void> write_fillers(AppendWriter& writer, const GrowthPlan& p, bool overwriting) {
  for (const Filler& f : growth_fillers(p, writer.header_length())) {
    if (f.overwrites != overwriting) continue;
    if (f.zeros) {
      FENNDB_TRY(zero_range(writer.file(), f.offset, f.size));
    } else {
      FENNDB_TRY(write_void_run(writer, f.offset, f.size));
    }
  }
  return {};
}

// A header write through the writer, so that its copy stays the one on disk.
EngineResult<void> write_header(AppendWriter& writer,
                                const std::function<void(FileHeader&)>& change) {
  FileHeader h = writer.header();
  change(h);
  return writer.update_header(h);
}

}  // namespace

GrowthPlan plan_growth(uint64_t old_kv_end, uint64_t new_kv_end, uint64_t log_end,
                       uint64_t boundary, uint64_t min_entry) {
  GrowthPlan p{old_kv_end, new_kv_end, log_end, boundary, std::max(log_end, new_kv_end)};
  // The rest of a straddling entry and the padding are one filler when the
  // whole log moves and ends just past new_kv_end: it must be an entry,
  // since it lies in the new log.
  if (p.copy_size() > 0 && boundary == log_end && log_end > new_kv_end &&
      log_end - new_kv_end < min_entry) {
    p.dest = new_kv_end + min_entry;
  }
  return p;
}

std::vector<Filler> growth_fillers(const GrowthPlan& p, uint64_t min_entry) {
  std::vector<Filler> out;
  if (p.copy_size() == 0) return out;
  if (p.boundary == p.log_end && p.dest > p.log_end && p.log_end > p.new_kv_end) {
    out.push_back({p.new_kv_end, p.dest - p.new_kv_end, true, false});
    return out;
  }
  // Padding behind the log when it ends inside the new block: it keeps the
  // old layout walkable up to the copy until the switch.
  if (p.dest > p.log_end) {
    const uint64_t size = p.dest - p.log_end;
    out.push_back({p.log_end, size, false, size < min_entry});
  }
  if (p.boundary > p.new_kv_end)
    out.push_back({p.new_kv_end, p.boundary - p.new_kv_end, true, false});
  return out;
}

uint64_t boundary_from_spans(std::vector<LogSpan> spans, uint64_t new_kv_end, uint64_t log_end,
                             uint64_t min_entry,
                             const std::function<bool(const LogSpan&)>& starts_entry) {
  if (log_end <= new_kv_end) return log_end;
  std::sort(spans.begin(), spans.end(),
            [](const LogSpan& a, const LogSpan& b) { return a.offset < b.offset; });
  uint64_t reach = 0;  // the furthest end of the spans that start before the candidate
  for (size_t i = 0; i < spans.size();) {
    const uint64_t at = spans[i].offset;
    size_t j = i;
    while (j < spans.size() && spans[j].offset == at) ++j;
    const bool placeable = at >= new_kv_end && at < log_end && reach <= at &&
                           (at == new_kv_end || at - new_kv_end >= min_entry);
    if (placeable) {
      for (size_t k = i; k < j; ++k) {
        if (spans[k].length > 0 && starts_entry(spans[k])) return at;
      }
    }
    for (size_t k = i; k < j; ++k) {
      const uint64_t end = spans[k].offset + spans[k].length;
      reach = std::max(reach, end < spans[k].offset ? UINT64_MAX : end);
    }
    i = j;
  }
  return log_end;
}

EngineResult<void> copy_range(File& file, uint64_t from, uint64_t to, uint64_t length) {
  const size_t size = static_cast<size_t>(std::min(length, kMoveChunk));
  // Left uninitialised: every byte is read before it is written.
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - done));
    std::span<uint8_t> chunk(buf.get(), n);
    FENNDB_TRY_IO(file.read_exact_at(from + done, chunk));
    FENNDB_TRY_IO(file.write_at(to + done, chunk));
    // The sync that follows the copy then waits for what is left of it.
    file.start_writeback(to + done, n);
    done += n;
  }
  return {};
}

EngineResult<void> zero_range(File& file, uint64_t offset, uint64_t length) {
  const Bytes zeros(static_cast<size_t>(std::min(length, kZeroPiece)), 0);
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
    FENNDB_TRY_IO(file.write_at(offset + done, ByteView(zeros).first(n)));
    done += n;
  }
  file.start_writeback(offset, length);
  return {};
}

EngineResult<void> write_void_run(AppendWriter& writer, uint64_t offset, uint64_t size) {
  while (size > 0) {
    // The last piece takes what is left of two pieces, so none is too short.
    const uint64_t piece = size > 2 * kVoidPiece ? kVoidPiece : size;
    FENNDB_TRY(writer.write_void(offset, static_cast<uint32_t>(piece)));
    writer.file().start_writeback(offset, piece);
    offset += piece;
    size -= piece;
  }
  return {};
}

EngineResult<LogWalk> walk_log(const ScanFileOpener& open_scan_file, uint64_t log_start,
                               uint64_t new_kv_end, uint64_t min_entry) {
  auto file = FENNDB_TRY(open_scan_file());
  EntryScanner scanner = FENNDB_TRY(
      EntryScanner::create_over(std::move(file), ScanRange{log_start, UINT64_MAX}, false));
  LogWalk walk{log_start, 0};
  std::optional<uint64_t> boundary;
  while (ScanStep step = scanner.next_entry()) {
    // With errors not reported, only a failed read of the file comes here.
    if (!step->ok()) return std::move(*step).error();
    const ScannedEntry& e = **step;
    if (!boundary && e.offset >= new_kv_end &&
        (e.offset == new_kv_end || e.offset - new_kv_end >= min_entry)) {
      boundary = e.offset;
    }
    walk.log_end = e.offset + e.header.total_length;
  }
  walk.boundary = boundary.value_or(walk.log_end);
  if (walk.boundary > walk.log_end) walk.boundary = walk.log_end;
  return walk;
}

EngineResult<void> copy_zone_and_padding(AppendWriter& writer, const GrowthPlan& p) {
  FENNDB_TRY(copy_range(writer.file(), p.old_kv_end, p.dest, p.copy_size()));
  return write_fillers(writer, p, /*overwriting=*/false);
}

EngineResult<void> copy_growth_zone(AppendWriter& writer, const GrowthPlan& p) {
  File& file = writer.file();
  FENNDB_TRY(copy_zone_and_padding(writer, p));
  const size_t hash_len = hash_length(writer.header().hash_algorithm);
  const uint64_t end = FENNDB_TRY(write_hot_tail(file, p.new_log_end(), HotTail{}, hash_len));
  FENNDB_TRY_IO(file.set_size(end));
  return {};
}

EngineResult<void> overwrite_growth_zone(AppendWriter& writer, const GrowthPlan& p) {
  return write_fillers(writer, p, /*overwriting=*/true);
}

EngineResult<void> relocate_growth_zone(
    AppendWriter& writer, const GrowthPlan& p,
    const std::function<EngineResult<void>()>& before_overwrite) {
  FENNDB_TRY(copy_growth_zone(writer, p));
  // The copy is durable before anything it copies is overwritten.
  FENNDB_TRY(writer.sync_writer());
  if (before_overwrite) FENNDB_TRY(before_overwrite());
  FENNDB_TRY(overwrite_growth_zone(writer, p));
  return writer.sync_writer();
}

EngineResult<ExpandResult> expand_kv_block(AppendWriter& writer, KvStage target,
                                           const ScanFileOpener& open_scan_file) {
  const FileHeader h = writer.header();
  const uint64_t b = block_size_of(target, h.hash_algorithm);
  if (h.kv_block_length >= b) {
    expand_log()->info("KV block already large enough ({} >= {})", h.kv_block_length, b);
    return ExpandResult{h.kv_block_length, h.kv_block_stage, 0};
  }
  if (h.kv_block_offset != kKvBlockStart) {
    return EngineError::corrupt_entry(
        0, fmt::format("KV block at offset {} cannot grow: the log does not follow it",
                       h.kv_block_offset));
  }
  const uint64_t old_kv_end = kKvBlockStart + h.kv_block_length;
  const uint64_t new_kv_end = kKvBlockStart + b;
  const uint64_t min_entry = writer.header_length();
  const LogWalk walk = FENNDB_TRY(walk_log(open_scan_file, old_kv_end, new_kv_end, min_entry));
  const GrowthPlan p = plan_growth(old_kv_end, new_kv_end, walk.log_end, walk.boundary, min_entry);
  const uint64_t delta = b - h.kv_block_length;
  expand_log()->debug(
      "Expanding KV block: relocating {} bytes of WAL data forward by {} bytes old_kv_length={} "
      "new_block_size={} delta={} wal_size={}",
      p.copy_size(), p.shift(), h.kv_block_length, b, delta, walk.log_end - old_kv_end);

  FENNDB_TRY(relocate_growth_zone(writer, p, [&]() -> EngineResult<void> {
    // From here on the old layout's index is not to be trusted: should
    // this expansion fail, the open rebuilds it in the old layout.
    if (writer.header().expansion_in_progress) return {};
    return write_header(writer, [](FileHeader& x) { x.expansion_in_progress = true; });
  }));
  FENNDB_TRY(zero_range(writer.file(), kKvBlockStart, b));
  FENNDB_TRY(writer.sync_writer());
  const uint64_t new_hot_tail = h.hot_tail_offset == 0 ? 0 : p.new_log_end();
  FENNDB_TRY(write_header(writer, [&](FileHeader& x) {
    x.kv_block_length = b;
    x.kv_block_stage = target;
    x.resize_target = 0;
    x.expansion_in_progress = true;  // the open rebuilds the index, then clears it
    x.hot_tail_offset = new_hot_tail;
  }));
  expand_log()->debug(
      "KV block expansion complete new_block_size={} new_hot_tail={} target_stage={}", b,
      new_hot_tail, target);
  return ExpandResult{b, target, delta};
}

EngineResult<ExpandResult> expand_kv_block(const std::filesystem::path& path, KvStage target) {
  AppendWriter writer = FENNDB_TRY(AppendWriter::open(path));
  return expand_kv_block(writer, target, [&]() -> EngineResult<std::unique_ptr<File>> {
    return std::unique_ptr<File>(FENNDB_TRY_IO(PosixFile::open(path, OpenOptions{.read = true})));
  });
}

EngineResult<KvStage> place_kv_block(AppendWriter& writer, const ScanFileOpener& open_scan_file) {
  const FileHeader h = writer.header();
  // A block at 512 still reserves its region: the log starts after it.
  const uint64_t file_size = FENNDB_TRY_IO(writer.file().size());
  uint64_t reserved =
      h.kv_block_offset == kKvBlockStart && h.kv_block_length != 0 ? h.kv_block_length : 0;
  if (reserved > file_size - std::min(file_size, kKvBlockStart))
    reserved = 0;  // not a region of this file
  KvStage stage = 0;
  while (stage < kKvMaxStage && block_size_of(stage, h.hash_algorithm) < reserved) ++stage;
  const uint64_t b = block_size_of(stage, h.hash_algorithm);
  const uint64_t log_start = kKvBlockStart + reserved;

  uint64_t length = b;
  uint64_t log_end = log_start;
  if (b <= reserved) {
    length = reserved;
    FENNDB_TRY(zero_range(writer.file(), kKvBlockStart, reserved));
    FENNDB_TRY(writer.sync_writer());
  } else {
    const uint64_t new_kv_end = kKvBlockStart + b;
    const uint64_t min_entry = writer.header_length();
    const LogWalk walk = FENNDB_TRY(walk_log(open_scan_file, log_start, new_kv_end, min_entry));
    const GrowthPlan p = plan_growth(log_start, new_kv_end, walk.log_end, walk.boundary, min_entry);
    // Until the header names the block, an open scans from log_start to the
    // end of the file: the copies are duplicates, never losses.
    FENNDB_TRY(relocate_growth_zone(writer, p, nullptr));
    FENNDB_TRY(zero_range(writer.file(), kKvBlockStart, b));
    FENNDB_TRY(writer.sync_writer());
    log_end = p.new_log_end();
    log::get("fenndb::engine::storage_engine")
        ->info(
            "No valid KV block: placing a stage-{} block at 512 and moving {} bytes of the log "
            "behind it block_size={} log_start={} log_end={}",
            stage, p.copy_size(), b, log_start, log_end);
  }
  FENNDB_TRY(write_header(writer, [&](FileHeader& x) {
    x.kv_block_offset = kKvBlockStart;
    x.kv_block_length = length;
    x.kv_block_stage = stage;
    x.resize_target = 0;
    x.hot_tail_offset = log_end;
    x.expansion_in_progress = true;  // the open rebuilds the index, then clears it
  }));
  return stage;
}

std::vector<Void> adjust_voids_for_growth(const std::vector<Void>& voids, const GrowthPlan& p) {
  std::vector<Void> kept;
  for (Void v : voids) {
    const uint64_t end = v.offset + v.size;
    if (end < v.offset) continue;
    if (v.offset >= p.old_kv_end && end <= p.boundary) {
      if (v.offset + p.shift() < v.offset) continue;
      v.offset += p.shift();
    } else if (v.offset < p.boundary || end > p.log_end) {
      // Across the boundary it would cover the fillers or the entry there;
      // past the old log's end, the copy.
      continue;
    }
    if (in_log_region(v.offset, v.size, p.new_kv_end, p.new_log_end())) kept.push_back(v);
  }
  if (kept.size() != voids.size()) {
    log::get("fenndb::engine::storage_engine")
        ->warn(
            "Dropped invalid void records while adjusting for KV expansion dropped={} "
            "old_kv_end={} relocated_end={} new_wal_start={} new_wal_end={}",
            voids.size() - kept.size(), p.old_kv_end, p.boundary, p.new_kv_end, p.new_log_end());
  }
  return kept;
}

namespace {

// The rest of step 5 once the block is written: the hot tail with the
// records full pages refused and the voids, one sync for both, and a view.
EngineResult<void> finish_block_write(DiskKVStore& store, KvStage target, uint64_t log_end,
                                      std::vector<Void> voids) {
  store.set_hot_tail_offset(log_end);
  store.set_pending_voids(std::move(voids));
  if (store.unsaved_hot_entry_count() > 0) {
    FENNDB_TRY(store.flush_hot_buffer());
  } else {
    FENNDB_TRY(store.force_hot_tail_flush());
  }
  store.publish_read_view();
  const uint64_t b = store.kv_block_length();
  kv_log()->debug(
      "KV block expansion finalized target_stage={} new_bucket_count={} new_block_size={} "
      "new_pages_size={}",
      target, store.bucket_count(), b, store.bucket_count() * store.page_size());
  return {};
}

KvPageBuffer encode_slots(const std::vector<KvEntry>& slots, size_t hash_len) {
  if (slots.empty()) return nullptr;
  return page_image(encode_page(slots, hash_len), slots.size());
}

}  // namespace

EngineResult<void> finalize_block_expansion(DiskKVStore& store, KvStage target, const GrowthPlan& p,
                                            uint64_t log_end, std::vector<KvEntry> entries,
                                            std::vector<Void> voids) {
  for (KvEntry& e : entries) {
    if (p.moves(e.offset)) e.offset += p.shift();
  }
  // The pages are built in memory from the records the index holds and the
  // block is written in one pass; the hot tail's sync covers both.
  FENNDB_TRY(store.rewrite_at_stage(target, entries));
  return finish_block_write(store, target, log_end, std::move(voids));
}

PrebuiltBlock prebuild_block(KvStage stage, size_t hash_len, const GrowthPlan& p,
                             std::span<const KvEntry> records) {
  PrebuiltBlock b;
  b.stage = stage;
  b.hash_len = hash_len;
  const uint64_t buckets = kv_stage_capacity(stage, kv_page_size(hash_len)).bucket_count;
  b.slots.resize(static_cast<size_t>(buckets));
  for (const KvEntry& r : records) {
    KvEntry e = r;
    if (p.moves(e.offset)) e.offset += p.shift();
    std::vector<KvEntry>& slots = b.slots[bucket_for_hash(e.key, buckets)];
    if (!page_upsert(slots, e)) b.overflow.push_back(std::move(e));
  }
  b.keys = records.size();
  b.pages.resize(b.slots.size());
  for (size_t i = 0; i < b.slots.size(); ++i) b.pages[i] = encode_slots(b.slots[i], hash_len);
  return b;
}

void PrebuiltBlock::merge(std::span<const KvEntry> changed) {
  const uint64_t buckets = slots.size();
  std::map<Bytes, size_t> overflowed;
  for (size_t i = 0; i < overflow.size(); ++i) overflowed.emplace(overflow[i].key, i);
  std::vector<uint64_t> touched;
  for (const KvEntry& e : changed) {
    const uint64_t bucket = bucket_for_hash(e.key, buckets);
    std::vector<KvEntry>& page = slots[bucket];
    auto held = std::find_if(page.begin(), page.end(),
                             [&](const KvEntry& s) { return s.key == e.key; });
    if (held != page.end()) {
      if (!(*held == e)) {
        *held = e;
        touched.push_back(bucket);
      }
      continue;
    }
    if (auto o = overflowed.find(e.key); o != overflowed.end()) {
      overflow[o->second] = e;
      continue;
    }
    ++keys;
    if (page_upsert(page, e)) {
      touched.push_back(bucket);
    } else {
      overflowed.emplace(e.key, overflow.size());
      overflow.push_back(e);
    }
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (uint64_t bucket : touched) pages[bucket] = encode_slots(slots[bucket], hash_len);
}

std::shared_ptr<PrebuildJob> start_prebuild(KvStage stage, size_t hash_len, const GrowthPlan& p,
                                            DiskKVStore::PageSnapshot snapshot) {
  auto job = std::make_shared<PrebuildJob>();
  job->snapshot = std::move(snapshot);
  // The job outlives the thread: whoever drops it last waits for the future.
  const std::vector<KvEntry>* records = &job->snapshot.entries;
  auto build = [stage, hash_len, p, records] {
    return prebuild_block(stage, hash_len, p, *records);
  };
  try {
    job->block = std::async(std::launch::async, build);
  } catch (const std::system_error&) {
    job->block = std::async(std::launch::deferred, build);  // no thread: built at the switch
  }
  return job;
}

EngineResult<void> finalize_prebuilt_expansion(DiskKVStore& store, uint64_t log_end,
                                               std::vector<Void> voids) {
  FENNDB_TRY(store.write_block_pages());
  return finish_block_write(store, store.stage(), log_end, std::move(voids));
}

}  // namespace fenndb::engine
