// The online growth of the KV block, run by a writing operation whose flush
// found a page full, after it has released its locks; one asked for inside
// a transaction is carried by the two outermost commits that follow (the
// copy, then the switch). The steps and why their order is crash-safe are
// in kv_expand.h:
//
//   plan (records, boundary) -> copy the zone [-> commit ... -> commit:]
//   header: target, mark -> index on the copies, fillers -> header: new
//   layout -> voids moved -> new pages (finalize_block_expansion) ->
//   header: mark off (the commit's, inside a transaction)
//
// While it runs it holds the writer lock and the key-index mutex, so no
// entry is written or read from the log; lookups go on in the published
// view, which names the copies before the fillers overwrite the zone. The
// commit that copies the zone also starts a thread that lays out the new
// pages from the index as it stands; the switch then merges only what
// changed since instead of laying out every record under the locks.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>

#include "engine/engine_logs.h"
#include "engine/kv_expand.h"
#include "engine/log_region.h"
#include "engine/metrics.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// A growth inside a transaction to a block this large is spread over the
// commits that follow; a smaller one costs less than a commit.
// FENNDB_KV_GROWTH_SPREAD_FROM (bytes) sets another size.
constexpr uint64_t kSpreadGrowthFrom = uint64_t{8} << 20;

uint64_t spread_growth_from() {
  const char* v = std::getenv("FENNDB_KV_GROWTH_SPREAD_FROM");
  uint64_t bytes = 0;
  if (v == nullptr) return kSpreadGrowthFrom;
  const std::string_view text(v);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  return ec == std::errc() && end == text.data() + text.size() ? bytes : kSpreadGrowthFrom;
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
    records = FENNDB_TRY(kv.read_all_entries());
    return plan_from(records);
  }

  EngineResult<void> plan_from(std::span<const KvEntry> index) {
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
    std::vector<LogSpan> spans;
    spans.reserve(index.size());
    for (const KvEntry& e : index) {
      if (e.offset >= old_kv_end && e.offset < log_end) spans.push_back({e.offset, e.length});
    }
    const uint64_t boundary = boundary_from_spans(
        std::move(spans), new_kv_end, log_end, min_entry,
        [&](const LogSpan& s) { return entry_starts_at(writer.file(), s.offset, s.length); });
    plan = plan_growth(old_kv_end, new_kv_end, log_end, boundary, min_entry);
    engine_log()->debug(
        "Online KV expansion: relocating {} bytes of WAL data growth_zone_size={} old_kv_end={} "
        "new_kv_end={} hot_tail_offset={}",
        plan.copy_size(), plan.copy_size(), old_kv_end, new_kv_end, log_end);
    return {};
  }

  // The copy of the zone with its padding; the log then ends after it, and
  // so do the hot tails written from here on. The index still names the
  // originals, so the old layout stays whole.
  EngineResult<void> copy_zone(bool with_hot_tail) {
    changed = true;
    if (with_hot_tail) {
      FENNDB_TRY(copy_growth_zone(writer, plan));
    } else {
      FENNDB_TRY(copy_zone_and_padding(writer, plan));
    }
    writer.set_writer_offset(plan.new_log_end());
    if (kv.hot_tail_offset() < plan.new_log_end()) kv.set_hot_tail_offset(plan.new_log_end());
    return {};
  }

  // Once the copies are durable the index names them, so the old layout
  // stays whole should a later step fail.
  void move_onto_copies(std::span<const KvEntry> index) {
    const uint64_t count = kv.entry_count();
    for (const KvEntry& e : index) {
      if (!plan.moves(e.offset)) continue;
      KvEntry moved = e;
      moved.offset += plan.shift();
      kv.buffer_kv_entry(moved);
    }
    kv.set_entry_count(count);
    kv.publish_read_view();
  }

  // Steps 2 to 6 once the zone is copied, with the records the index holds
  // now and the log's end as it is now (later than the copy's when commits
  // came between). Each header write syncs the file before its slot: the
  // copy is durable before the first one names the pending growth and the
  // fillers overwrite the zone, the fillers before the second one names the
  // new layout.
  EngineResult<void> switch_layout(SharedVoidMap& voids, CountersCell& counters,
                                   PrebuiltBlock* block = nullptr) {
    if (!block && records.empty()) records = FENNDB_TRY(kv.read_all_entries());
    const uint64_t log_end = writer.writer_offset();
    FENNDB_TRY(write_header([&](FileHeader& h) {
      h.resize_target = target;
      h.expansion_in_progress = true;
      h.hot_tail_offset = persisted_hot_tail_offset;
    }));
    if (block) {
      // The new layout names the copies: readers find every record there
      // before the fillers overwrite the zone.
      FENNDB_TRY(kv.adopt_block_pages(block->stage, std::move(block->pages), block->overflow,
                                      block->keys));
      kv.publish_read_view();
    } else {
      move_onto_copies(records);
    }
    FENNDB_TRY(overwrite_growth_zone(writer, plan));
    FENNDB_TRY(write_header([&](FileHeader& h) {
      h.kv_block_length = block_size;
      h.kv_block_stage = target;
      h.resize_target = 0;
      h.expansion_in_progress = true;
      h.hot_tail_offset = log_end;
      h.entry_count = kv.entry_count();
    }));
    persisted_hot_tail_offset = log_end;

    std::vector<Void> moved_voids;
    {
      auto lock = FENNDB_TRY(voids.lock.lock_write());
      moved_voids = adjust_voids_for_growth(voids.map.voids(), plan);
      voids.map.replace_voids(moved_voids);
      counters.get()->set(Counter::kVoidCount, voids.map.count());
      counters.get()->set(Counter::kVoidBytes, voids.map.total_void_bytes());
    }
    if (block) {
      FENNDB_TRY(finalize_prebuilt_expansion(kv, log_end, std::move(moved_voids)));
    } else {
      FENNDB_TRY(
          finalize_block_expansion(kv, target, plan, log_end, std::move(records), moved_voids));
    }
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
        h.hot_tail_offset = log_end;
        h.entry_count = kv.entry_count();
      }));
    }
    counters.get()->set(Counter::kHotBufferEntries, kv.hot_buffer().size());
    engine_log()->debug("Online KV block expansion complete");
    return {};
  }

  // The whole growth at once.
  EngineResult<void> run(SharedVoidMap& voids, CountersCell& counters) {
    FENNDB_TRY(make_plan());
    FENNDB_TRY(copy_zone(/*with_hot_tail=*/true));
    return switch_layout(voids, counters);
  }

  // The switch of a growth whose zone an earlier commit copied. With pages
  // laid out since from a snapshot of the index, only the records changed
  // since are merged into them.
  EngineResult<void> run_staged(const GrowthPlan& staged, std::shared_ptr<PrebuildJob> job,
                                SharedVoidMap& voids, CountersCell& counters) {
    block_size = kv_stage_capacity(target, kv.page_size()).block_size;
    plan = staged;
    std::optional<std::vector<KvEntry>> changed;
    if (job && job->block.valid()) changed = FENNDB_TRY(kv.entries_changed_since(job->snapshot));
    if (!changed || job->snapshot.stage != kv.stage()) {
      job.reset();
      return switch_layout(voids, counters);
    }
    PrebuiltBlock block = job->block.get();
    if (block.stage != target) return switch_layout(voids, counters);
    for (KvEntry& e : *changed) {
      if (plan.moves(e.offset)) e.offset += plan.shift();
    }
    block.merge(*changed);
    check_prebuilt(block);
    job.reset();
    return switch_layout(voids, counters, &block);
  }

  // Debug builds prove the merged layout holds exactly the records the
  // index holds (offsets shifted as the growth moves them).
  void check_prebuilt([[maybe_unused]] const PrebuiltBlock& block) {
#ifndef NDEBUG
    auto all = kv.read_all_entries();
    if (!all.ok() || kv.needs_dirty_startup()) return;
    std::map<Bytes, KvEntry> want;
    for (KvEntry e : *all) {
      if (plan.moves(e.offset)) e.offset += plan.shift();
      want[e.key] = e;
    }
    std::map<Bytes, KvEntry> got;
    for (const auto& page : block.slots) {
      for (const KvEntry& e : page) got[e.key] = e;
    }
    for (const KvEntry& e : block.overflow) got[e.key] = e;
    if (got != want || block.keys != want.size()) {
      engine_log()->critical("Prebuilt KV block differs from the index: {} records vs {}",
                             got.size(), want.size());
      std::abort();
    }
#endif
  }
};

}  // namespace

void StorageEngine::run_online_expansion(KvStage target) {
  {
    auto lock = kv_mu_.lock();
    if (!lock.ok()) return;
    const uint64_t block = kv_stage_capacity(target, kv_->page_size()).block_size;
    if (transaction_depth_ > 0 && block >= spread_growth_from()) {
      // Inside a transaction the commits that follow carry it, one step each.
      // A small block grows at once: until a growth is done every flush
      // keeps the records full pages refuse, and a small block fills fast.
      const bool staged = staged_growth_ && staged_growth_->target >= target;
      if (!staged && (!deferred_growth_ || *deferred_growth_ < target)) deferred_growth_ = target;
      return;
    }
  }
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
    if (staged_growth_ && staged_growth_->target > kv_->stage()) {
      // Its zone is copied already (its one sync may still be ahead: the
      // first header write makes it durable).
      g.target = staged_growth_->target;
      const GrowthPlan plan = staged_growth_->plan;
      auto prebuilt = std::move(staged_growth_->prebuilt);
      staged_growth_.reset();
      result = g.run_staged(plan, std::move(prebuilt), voids_, counters_);
    } else {
      staged_growth_.reset();
      result = g.run(voids_, counters_);
    }
    changed = g.changed;
  }
  // Once the file may have changed, what reached the disk is unknown.
  if (!result.ok() && changed) return latch_failure("Online KV expansion failed", result.error());
  return result;
}

EngineResult<void> StorageEngine::run_growth_step_at_commit() {
  {
    auto lock = FENNDB_TRY(kv_mu_.lock());
    if (!deferred_growth_ && !staged_growth_) return {};
  }
  if (auto reason = latch_.reason()) return read_only_error(*reason);
  const auto started = std::chrono::steady_clock::now();
  bool changed = false;
  bool ran = false;
  std::optional<KvStage> failed_target;
  EngineResult<void> result;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    if (transaction_depth_ != 0) return {};  // a transaction began in between
    const KvStage stage = kv_->stage();
    if (staged_growth_ && staged_growth_->target <= stage) staged_growth_.reset();
    if (deferred_growth_ && *deferred_growth_ <= stage) deferred_growth_.reset();
    // The pages and hot tail the switch writes are this commit's: its
    // header clears the mark.
    Growth g{.writer = writer_,
             .kv = *kv_,
             .persisted_hot_tail_offset = persisted_hot_tail_offset_,
             .target = 0,
             .in_transaction = true};
    if (staged_growth_) {
      g.target = staged_growth_->target;
      const GrowthPlan plan = staged_growth_->plan;
      auto prebuilt = std::move(staged_growth_->prebuilt);
      staged_growth_.reset();
      ran = true;
      result = g.run_staged(plan, std::move(prebuilt), voids_, counters_);
    } else if (deferred_growth_) {
      g.target = *deferred_growth_;
      deferred_growth_.reset();
      ran = true;
      // This commit's one sync makes the copy durable; the next commit
      // switches the layout. Meanwhile a thread lays out the new pages from
      // the index as it stands now.
      auto snapshot = kv_->snapshot_pages();
      if (snapshot.ok()) {
        result = g.plan_from(snapshot->entries);
      } else {
        result = std::move(snapshot).error();
      }
      if (result.ok() && g.plan.copy_size() == 0) {
        // Nothing to copy: nothing to spread either.
        g.records = std::move(snapshot->entries);
        result = g.copy_zone(/*with_hot_tail=*/true);
        if (result.ok()) result = g.switch_layout(voids_, counters_);
      } else if (result.ok()) {
        result = g.copy_zone(/*with_hot_tail=*/false);
        if (result.ok()) {
          staged_growth_ = StagedGrowth{
              g.target, g.plan,
              start_prebuild(g.target, hash_length(writer_.header().hash_algorithm), g.plan,
                             std::move(*snapshot))};
        }
      }
    }
    if (!result.ok()) failed_target = g.target;
    changed = g.changed;
  }
  if (ran) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics::histogram(metrics::kKvGrowthDurationSeconds).record(took.count());
  }
  if (result.ok()) return {};
  if (changed) return latch_failure("Online KV expansion failed", result.error());
  engine_log()->error("Online KV expansion failed: {}. Will retry on next overflow.",
                      result.error().to_string());
  auto lock = kv_mu_.lock();
  if (lock.ok() && (!requested_expansion_ || *requested_expansion_ < *failed_target)) {
    requested_expansion_ = failed_target;
  }
  return {};
}

}  // namespace fenndb::engine
