// The dirty startup: the key index rebuilt from the log, then the voids
// recovered from the log's gaps.
//
//   scan the log to the end of the file -> candidates (their keys in one
//   buffer), deletion marks
//   mark the header (expansion_in_progress)      -- before any page changes
//   resolve -> the block laid out window by window, only changed pages
//   written -> the hot tail, one sync -> new store (pages read from the
//   file when first used) -> swap -> header (new layout, hot tail at the
//   log's end, mark cleared)
//
// The mark makes a crash anywhere in between open dirty again: new pages
// written only in part under a hot tail that reads back would otherwise
// open clean, with records missing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/engine_logs.h"
#include "engine/kv_rebuild.h"
#include "engine/kv_stages.h"
#include "engine/log_region.h"
#include "engine/mem_profiler.h"
#include "engine/storage_engine.h"
#include "engine/void_recovery.h"
#include "platform/log.h"
#include "platform/memory_hint.h"

namespace fenndb::engine {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds left of a scan, when they can be estimated.
std::optional<uint64_t> seconds_left(uint64_t scanned, uint64_t total, double elapsed) {
  if (total == 0) return std::nullopt;
  if (scanned >= total) return 0;
  if (scanned == 0 || elapsed <= 0) return std::nullopt;
  const double rate = static_cast<double>(scanned) / elapsed;
  if (rate <= 0) return std::nullopt;
  const double left = std::ceil(static_cast<double>(total - scanned) / rate);
  if (left >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return UINT64_MAX;
  return left < 0 ? 0 : static_cast<uint64_t>(left);
}

constexpr const char* kScanMessage = "Scanning WAL entries for dirty startup recovery";

// The scan of the log and its progress reports.
struct LogScan {
  ScannedLog log;
  uint64_t start = 0;
  uint64_t total = 0;
  Clock::time_point began = Clock::now();
  Clock::time_point last_report = began;

  uint64_t scanned(uint64_t position) const { return position > start ? position - start : 0; }

  void report(const OpenProgressObserver& observer, uint64_t position) {
    const uint64_t done = scanned(position);
    const double pct = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
    engine_log()->info(
        "rebuild_kv: WAL scan progress current_offset={} scanned_bytes={} total_scan_bytes={} "
        "progress_pct={} entries_collected={} deletion_records={} skipped_payload_bytes={}",
        position, done, total, pct, log.candidates.size(), log.marks.size(),
        log.skipped_payload_bytes);
    const double fraction =
        total == 0 ? 0.8 : std::min(0.8, 0.8 * static_cast<double>(done) / total);
    report_progress(observer, {"rebuild_kv_scan", kScanMessage, fraction, total, 1,
                               seconds_left(done, total, seconds_since(began)), done});
  }
};

}  // namespace

EngineResult<void> StorageEngine::rebuild_kv(const OpenProgressObserver& observer,
                                             std::vector<std::pair<uint64_t, uint64_t>>& unparsed,
                                             PackedKvRecords& indexed) {
  if (auto reason = latch_.reason()) return read_only_error(*reason);
  MemoryProfile profile = start_gc_mem_profiler("rebuild_kv", std::chrono::milliseconds(50));
  engine_log()->info("Rebuilding KV index from append log...");
  const Clock::time_point started = Clock::now();

  LogScan scan;
  std::optional<int64_t> committed;  // the header's commit mark
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_read());
    committed = writer_.committed_through();
    engine_log()->debug(
        "rebuild_kv: scanning WAL to EOF (dirty recovery) writer_offset={} file_path={}",
        writer_.writer_offset(), path_.string());
    auto file = FENNDB_TRY(open_handle(opener_, path_, {.read = true}, EngineFile::kScan));
    EntryScanner scanner = FENNDB_TRY(
        EntryScanner::create(std::move(file), /*report_errors=*/true, /*to_end_of_file=*/true));
    scanner.set_values_of_deletions_only(true);
    auto chunk_file = FENNDB_TRY(open_handle(opener_, path_, {.read = true}, EngineFile::kScan));
    scan.start = scanner.position();
    scan.total = scanner.scan_end() > scan.start ? scanner.scan_end() - scan.start : 0;
    report_progress(observer,
                    {"rebuild_kv_scan", kScanMessage, 0.0, scan.total, 1, std::nullopt, 0});
    std::vector<CleanRecord> run;
    // Keys are about a tenth of a log of small records; a log of large
    // values grows the buffer as it goes.
    reserve_large(scan.log.keys,
                  static_cast<size_t>(std::min<uint64_t>(scan.total / 8, uint64_t{64} << 20)));
    // A candidate an entry, and entries of small records are a few hundred
    // bytes: room that is never written costs no memory.
    reserve_large(scan.log.candidates,
                  static_cast<size_t>(std::min<uint64_t>(scan.total / 128, uint64_t{1} << 20)));
    for (uint64_t steps = 0;;) {
      // Runs of plain entries at once; anything else one step at a time.
      run.clear();
      if (const size_t taken = scanner.next_clean_run(run, scan.log.keys, workers_); taken > 0) {
        collect_clean_records(run, scan.log);
        steps += taken;
        if (Clock::now() - scan.last_report >= std::chrono::seconds(5)) {
          scan.report(observer, scanner.position());
          scan.last_report = Clock::now();
        }
        continue;
      }
      const uint64_t before = scanner.position();
      ScanStep step = scanner.next_metadata_entry();
      if (!step) break;
      if (step->ok() && (*step)->header.entry_type == static_cast<uint8_t>(EntryType::Chunk) &&
          !FENNDB_TRY(chunk_value_matches(*chunk_file, **step))) {
        // Its lengths are not to be trusted either: search on from its next byte.
        const uint64_t at = (*step)->offset;
        engine_log()->warn("Hash verification failed for chunk entry at offset {}. Skipping.", at);
        scanner.reject(at);
        *step = EngineResult<ScannedEntry>(EngineError::corrupt_entry(at, "Hash verification failed"));
      }
      if (step->ok()) {
        collect_scanned_entry(**step, scan.log);
      } else {
        engine_log()->warn("Skipping corrupt entry during KV rebuild: {}",
                           step->error().to_string());
        // A read that failed without moving the scan would fail again; the
        // rebuild stops rather than cut the log short at what it saw.
        if (scanner.position() == before) return std::move(*step).error();
      }
      // The clock is read every few hundred steps: a step costs far less.
      if (++steps % 256 == 0 && Clock::now() - scan.last_report >= std::chrono::seconds(5)) {
        scan.report(observer, scanner.position());
        scan.last_report = Clock::now();
      }
    }
    for (const ScanRange& r : scanner.stats().damaged) unparsed.emplace_back(r.start, r.end);
    if (const auto& tail = scanner.stats().tail) {
      unparsed.emplace_back(tail->offset, tail->offset + tail->length);
    }
    engine_log()->info(
        "rebuild_kv: WAL scan complete scanned_bytes={} total_scan_bytes={} entries_collected={} "
        "deletion_records={} skipped_payload_bytes={} duration_ms={}",
        scan.scanned(scanner.position()), scan.total, scan.log.candidates.size(),
        scan.log.marks.size(), scan.log.skipped_payload_bytes,
        static_cast<uint64_t>(seconds_since(scan.began) * 1000));
  }
  uint64_t candidate_count = scan.log.candidates.size();
  report_progress(observer,
                  {"rebuild_kv_resolve", "Resolving latest WAL records for the rebuilt KV index",
                   0.82, candidate_count, 1, std::nullopt, candidate_count});

  uint64_t kv_offset = 0;
  uint64_t kv_length = 0;
  KvStage stage = 0;
  uint64_t wal_end = 0;
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_read());
    kv_offset = writer_.header().kv_block_offset;
    kv_length = writer_.header().kv_block_length;
    stage = writer_.header().kv_block_stage;
    wal_end = writer_.writer_offset();
  }
  // Entries past the last header may carry timestamps ahead of the clock
  // (a burst runs ahead of it): the header's floor must cover them before
  // anything is appended, or a later write could lose to an older one at
  // the next rebuild, where the newest timestamp wins.
  int64_t newest = 0;
  for (const ScannedCandidate& c : scan.log.candidates) newest = std::max(newest, c.timestamp);
  for (const DeletionMark& m : scan.log.marks) newest = std::max(newest, m.timestamp);
  // Entries newer than the commit mark were written after the last commit
  // or tick and never made durable as a whole (a killed transaction): none
  // of them may come back. The log then ends after the last committed
  // entry; those that lie before that end are overwritten by fillers.
  std::vector<std::pair<uint64_t, uint32_t>> uncommitted;
  if (committed) {
    std::erase_if(scan.log.candidates, [&](const ScannedCandidate& c) {
      if (c.timestamp <= *committed) return false;
      if (c.kv_type != kv_type_code(EntryType::Void))
        uncommitted.emplace_back(c.offset, c.total_length);
      return true;
    });
    std::erase_if(scan.log.marks, [&](const DeletionMark& m) { return m.timestamp > *committed; });
    wal_end = wal_start_of(kv_offset, kv_length);
    if (!uncommitted.empty()) {
      engine_log()->warn(
          "rebuild_kv: leaving out {} entries written after the last commit committed_through={}",
          uncommitted.size(), *committed);
    }
  }
  for (const ScannedCandidate& c : scan.log.candidates) {
    wal_end = std::max(wal_end, c.offset + c.total_length);
  }
  std::erase_if(uncommitted, [&](const auto& u) { return u.first + u.second > wal_end; });
  candidate_count = scan.log.candidates.size();
  // The open lays a block down before it rebuilds.
  if (kv_offset == 0)
    return EngineError::corrupt_entry(0, "rebuild_kv: the header names no KV block");
  const KvStoreLayout layout{hash_algorithm_, kv_offset, wal_end, stage};
  engine_log()->debug(
      "rebuild_kv: creating new KV store kv_offset={} block_size={} hot_offset={} "
      "rebuild_stage={} wal_end={} kv_block_offset_from_header={}",
      kv_offset, kv_stage_capacity(stage, kv_page_size(hash_len())).block_size, wal_end, stage,
      wal_end, kv_offset);

  // The mark is durable before the first page is overwritten. Its write and
  // sync wait on the disk while the candidates are resolved in memory.
  auto mark = [&]() -> EngineResult<void> {
    auto lock = FENNDB_TRY(writer_mu_.lock_write());
    if (!writer_.header().expansion_in_progress) {
      FileHeader h = writer_.header();
      h.expansion_in_progress = true;
      h.updated_at = std::max(h.updated_at, newest);
      FENNDB_TRY(writer_.update_header(h));
    }
    for (const auto& [offset, length] : uncommitted) FENNDB_TRY(writer_.write_void(offset, length));
    return {};
  };
  // Two parts: with no worker free, one after the other.
  EngineResult<void> marked{};
  std::optional<EngineResult<PackedKvRecords>> resolved_or;
  workers_.run_in_parts(2, [&](size_t part) {
    if (part == 0) {
      resolved_or.emplace(resolve_scanned_log(std::move(scan.log), hash_algorithm_));
    } else {
      marked = mark();
    }
  });
  FENNDB_TRY(std::move(marked));
  PackedKvRecords resolved = FENNDB_TRY(std::move(*resolved_or));
  scan.log.candidates = {};
  const uint64_t n = resolved.size();
  report_progress(observer, {"rebuild_kv_insert", "Buffering resolved KV records", 0.86, n, 1,
                             std::nullopt, 0});
  // The whole block is laid out in memory and goes to the file in one
  // pass, in offset order; the records of full pages stay in the hot buffer
  // and the hot tail, as a flush into empty pages would leave them. Pages
  // the old block holds already as they are to be are not written again:
  // after a crash most of them are (only the records the hot tail held
  // were not merged yet), and the mark covers every page either way.
  auto kv_file =
      FENNDB_TRY(open_handle(opener_, path_, {.read = true, .write = true}, EngineFile::kKeyIndex));
  std::unique_ptr<DiskKVStore> fresh = FENNDB_TRY(DiskKVStore::create_with_records(
      std::move(kv_file), layout, resolved, DiskKVStore::SamePages::kKeep, &workers_));
  engine_log()->debug(
      "rebuild_kv: all entries inserted, replaying deletions and flushing inserted={} "
      "write_buffer_len={} deletion_records={}",
      n, fresh->hot_buffer().size(), scan.log.marks.size());
  report_progress(observer, {"rebuild_kv_flush", "Flushing rebuilt KV pages to disk", 0.92, n, 1,
                             std::nullopt, n});
  // One sync for the pages, the fillers and the hot tail: the header that
  // names them (and clears the mark) is written only after it.
  auto flushed = fresh->hot_buffer().empty() ? EngineResult<void>{} : fresh->resize();
  if (flushed.ok()) flushed = fresh->force_hot_tail_flush();
  if (!flushed.ok()) {
    fresh->clear_hot_buffer();  // its drop must not try again
    return std::move(flushed).error();
  }
  fresh->publish_into(read_view_);
  indexed = std::move(resolved);
  engine_log()->debug("rebuild_kv: flush complete write_buffer_after_flush={}",
                      fresh->hot_buffer().size());

  bool still_dirty = false;
  uint64_t block_length = 0;
  {
    auto lock = FENNDB_TRY(kv_mu_.lock());
    kv_->clear_hot_buffer();  // so that the old store's drop writes nothing
    kv_ = std::move(fresh);
    stage = kv_->stage();
    block_length = kv_->kv_block_length();
    still_dirty = kv_->needs_dirty_startup();
  }
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_write());
    FileHeader h = writer_.header();
    h.kv_block_offset = kv_offset;
    h.kv_block_length = block_length;
    h.hot_tail_offset = wal_end;
    h.kv_block_stage = stage;
    h.entry_count = candidate_count;
    h.expansion_in_progress = still_dirty;
    h.updated_at = std::max(h.updated_at, newest);
    // Nothing uncommitted is left in the log: all of it counts from now on.
    writer_.mark_committed(h, std::max(h.updated_at, writer_.newest_timestamp()));
    writer_.set_writer_offset(wal_end);
    engine_log()->debug(
        "rebuild_kv: updating file header kv_block_offset={} kv_block_length={} "
        "hot_tail_offset={} kv_block_stage={} entry_count={}",
        h.kv_block_offset, h.kv_block_length, h.hot_tail_offset, h.kv_block_stage, h.entry_count);
    FENNDB_TRY(writer_.update_header(h));
    persisted_hot_tail_offset_ = wal_end;
  }
  engine_log()->info("KV rebuild complete: {} entries indexed in {:.2f}s", n,
                     seconds_since(started));
  report_progress(observer, {"rebuild_kv_complete", "KV rebuild complete", 0.95, n, 1, 0, n});
  return {};
}

EngineResult<void> StorageEngine::recover_dirty_index(const DirtyCauses& causes,
                                                      const OpenProgressObserver& observer) {
  if (causes.expanded) engine_log()->info("Rebuilding KV index after block expansion...");
  const auto level = causes.expected ? spdlog::level::debug : spdlog::level::warn;
  if (causes.hot_tail_missing) {
    engine_log()->log(level, "Dirty startup: rebuilding KV index from full WAL scan...");
  }
  if (causes.marked && !causes.expanded && !causes.placed) {
    engine_log()->log(level,
        "KV index was being rewritten when the database was last open: rebuilding it from the "
        "log");
  }
  std::vector<std::pair<uint64_t, uint64_t>> unparsed;
  PackedKvRecords indexed;
  FENNDB_TRY(rebuild_kv(observer, unparsed, indexed));
  measure_counters();
  report_progress(observer, {"recovering_voids", "Recovering reusable WAL gaps after dirty startup",
                             0.96, std::nullopt, 1, std::nullopt, 0});
  uint64_t wal_start = 0;
  uint64_t wal_end = 0;
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_read());
    wal_start = wal_start_of(writer_.header().kv_block_offset, writer_.header().kv_block_length);
    wal_end = writer_.writer_offset();
  }
  return recover_voids(wal_start, wal_end, indexed, voids_, unparsed);
}

}  // namespace fenndb::engine
