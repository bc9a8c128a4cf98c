// The online growth of the KV block, run by a writing operation whose flush
// found a page full, after it has released its locks. The steps and why
// their order is crash-safe are in kv_expand.h:
//
//   plan (records, boundary) -> copy the zone -> header: target, mark ->
//   index and writer on the copies, fillers -> header: new layout -> voids
//   moved -> new pages (finalize_block_expansion) -> header: mark off (the
//   commit's, inside a transaction)
//
// While it runs it holds the writer lock and the key-index mutex, so no
// entry is written or read from the log; lookups go on in the published
// view, which names the new places only once the new pages are written.
#include <fmt/format.h>

#include <chrono>

#include "engine/kv_expand.h"
#include "engine/log_region.h"
#include "engine/metrics.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

auto& engine_log() {
  static auto logger = log::get("fenndb::engine::storage_engine");
  return logger;
}

// Whether an entry of `length` bytes starts at `offset`.
bool entry_starts_at(File& file, uint64_t offset, uint64_t length) {
  uint8_t fixed[kEntryFixedSize];
  if (!file.read_exact_at(offset, fixed).ok()) return false;
  auto h = decode_entry_fixed_part(ByteView(fixed, kEntryFixedSize));
  return h.ok() && h->total_length == length;
}

// The parts of the engine one growth works on, all under the writer lock
// and the key-index mutex.
struct Growth {
  AppendWriter& writer;
  DiskKVStore& kv;
  uint64_t& persisted_hot_tail_offset;
  KvStage target;
  bool in_transaction = false;
  uint64_t block_size = 0;
  GrowthPlan plan{};
  std::vector<KvEntry> records{};  // every index record, before the growth
  bool changed = false;          // whether the file may differ from before

  // A transaction may have staged another head in the writer: it stays
  // staged for that transaction's commit.
  EngineResult<void> write_header(const std::function<void(FileHeader&)>& change) {
    FileHeader h = writer.header();
    change(h);
    changed = true;
    return writer.update_header_keeping_head(std::move(h));
  }

  EngineResult<void> make_plan() {
    const FileHeader& now = writer.header();
    if (now.kv_block_offset != kKvBlockStart) {
      return EngineError::corrupt_entry(
          0, fmt::format("KV block at offset {} cannot grow: the log does not follow it",
                         now.kv_block_offset));
    }
    block_size = kv_stage_capacity(target, kv.page_size()).block_size;
    const uint64_t old_kv_end = wal_start_of(now.kv_block_offset, now.kv_block_length);
    const uint64_t new_kv_end = kKvBlockStart + block_size;
    const uint64_t log_end = writer.writer_offset();
    const uint64_t min_entry = writer.header_length();
    records = FENNDB_TRY(kv.read_all_entries());
    std::vector<LogSpan> spans;
    spans.reserve(records.size());
    for (const KvEntry& e : records) {
      if (e.offset >= old_kv_end && e.offset < log_end) spans.push_back({e.offset, e.length});
    }
    const uint64_t boundary = boundary_from_spans(
        std::move(spans), new_kv_end, log_end, min_entry,
        [&](const LogSpan& s) { return entry_starts_at(writer.file(), s.offset, s.length); });
    plan = plan_growth(old_kv_end, new_kv_end, log_end, boundary, min_entry);
    engine_log()->info(
        "Online KV expansion: relocating {} bytes of WAL data growth_zone_size={} old_kv_end={} "
        "new_kv_end={} hot_tail_offset={}",
        plan.copy_size(), plan.copy_size(), old_kv_end, new_kv_end, log_end);
    return {};
  }

  // Once the copies are durable the log ends after them and the index names
  // them, so the old layout stays whole should a later step fail.
  void move_onto_copies() {
    writer.set_writer_offset(plan.new_log_end());
    kv.set_hot_tail_offset(plan.new_log_end());
    const uint64_t count = kv.entry_count();
    for (const KvEntry& e : records) {
      if (!plan.moves(e.offset)) continue;
      KvEntry moved = e;
      moved.offset += plan.shift();
      kv.buffer_kv_entry(moved);
    }
    kv.set_entry_count(count);
    kv.publish_read_view();
  }

  // Each header write syncs the file before its slot: the copy is durable
  // before the first one names the pending growth and the fillers overwrite
  // the zone, the fillers before the second one names the new layout.
  EngineResult<void> run(SharedVoidMap& voids, CountersCell& counters) {
    FENNDB_TRY(make_plan());
    FENNDB_TRY(copy_growth_zone(writer, plan));
    FENNDB_TRY(write_header([&](FileHeader& h) {
      h.resize_target = target;
      h.expansion_in_progress = true;
      h.hot_tail_offset = persisted_hot_tail_offset;
    }));
    move_onto_copies();
    FENNDB_TRY(overwrite_growth_zone(writer, plan));
    FENNDB_TRY(write_header([&](FileHeader& h) {
      h.kv_block_length = block_size;
      h.kv_block_stage = target;
      h.resize_target = 0;
      h.expansion_in_progress = true;
      h.hot_tail_offset = plan.new_log_end();
      h.entry_count = kv.entry_count();
    }));
    persisted_hot_tail_offset = plan.new_log_end();

    std::vector<Void> moved_voids;
    {
      auto lock = FENNDB_TRY(voids.lock.lock_write());
      moved_voids = adjust_voids_for_growth(voids.map.voids(), plan);
      voids.map.replace_voids(moved_voids);
      counters.get()->set(Counter::kVoidCount, voids.map.count());
      counters.get()->set(Counter::kVoidBytes, voids.map.total_void_bytes());
    }
    FENNDB_TRY(finalize_block_expansion(kv, target, plan, std::move(records), moved_voids));
    // A page that could not be read whole leaves the mark for the next open,
    // which rebuilds the index from the log. So does a growth inside a
    // transaction: its pages and hot tail index entries that are not
    // committed, and a crash before the commit must not open on them (the
    // commit clears the mark).
    // The header names the new layout with the mark already; only clearing
    // it takes another write.
    const bool keep_mark = kv.needs_dirty_startup() || in_transaction;
    if (!keep_mark) {
      FENNDB_TRY(write_header([&](FileHeader& h) {
        h.expansion_in_progress = false;
        h.hot_tail_offset = plan.new_log_end();
        h.entry_count = kv.entry_count();
      }));
    }
    counters.get()->set(Counter::kHotBufferEntries, kv.hot_buffer().size());
    engine_log()->info("Online KV block expansion complete");
    return {};
  }
};

}  // namespace

void StorageEngine::run_online_expansion(KvStage target) {
  const auto started = std::chrono::steady_clock::now();
  auto r = expand_kv_block_online(target);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  metrics::histogram(metrics::kKvGrowthDurationSeconds).record(took.count());
  if (!r.ok()) {
    engine_log()->error("Online KV expansion failed: {}. Will retry on next overflow.",
                        r.error().to_string());
  }
  auto lock = kv_mu_.lock();
  if (!lock.ok()) return;
  if (r.ok()) {
    if (requested_expansion_ && *requested_expansion_ <= kv_->stage()) requested_expansion_.reset();
  } else if (!requested_expansion_ || *requested_expansion_ < target) {
    requested_expansion_ = target;
  }
}

EngineResult<void> StorageEngine::expand_kv_block_online(KvStage target) {
  if (auto reason = latch_.reason()) return read_only_error(*reason);
  bool changed = false;
  EngineResult<void> result;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    if (kv_->stage() >= target) return {};  // another writer grew it first
    Growth g{.writer = writer_,
             .kv = *kv_,
             .persisted_hot_tail_offset = persisted_hot_tail_offset_,
             .target = target,
             .in_transaction = transaction_depth_ > 0};
    result = g.run(voids_, counters_);
    changed = g.changed;
  }
  // Once the file may have changed, what reached the disk is unknown.
  if (!result.ok() && changed) return latch_failure("Online KV expansion failed", result.error());
  return result;
}

}  // namespace fenndb::engine
