// The online growth of the KV block, run by a writing operation whose flush
// found a page full, after it has released its locks. The steps and why
// their order is crash-safe are in kv_expand.h.
//
// While it runs it holds the writer lock and the key-index mutex, so no
// entry is written or read from the log; lookups go on in the published
// view, which names the new places only once the new pages are written.
#include <fmt/format.h>

#include "engine/kv_expand.h"
#include "engine/log_region.h"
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

}  // namespace

void StorageEngine::run_online_expansion(KvStage target) {
  auto r = expand_kv_block_online(target);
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
  bool changed = false;  // whether the file may differ from before
  EngineResult<void> result;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    auto run = [&]() -> EngineResult<void> {
      if (kv_->stage() >= target) return {};  // another writer grew it first
      const FileHeader& now = writer_.header();
      if (now.kv_block_offset != kKvBlockStart) {
        return EngineError::corrupt_entry(
            0, fmt::format("KV block at offset {} cannot grow: the log does not follow it",
                           now.kv_block_offset));
      }
      const uint64_t block = kv_stage_capacity(target, kv_->page_size()).block_size;
      const uint64_t old_kv_end = wal_start_of(now.kv_block_offset, now.kv_block_length);
      const uint64_t new_kv_end = kKvBlockStart + block;
      const uint64_t log_end = writer_.writer_offset();
      const uint64_t min_entry = writer_.header_length();

      std::vector<KvEntry> records = FENNDB_TRY(kv_->read_all_entries());
      std::vector<LogSpan> spans;
      spans.reserve(records.size());
      for (const KvEntry& e : records) {
        if (e.offset >= old_kv_end && e.offset < log_end) spans.push_back({e.offset, e.length});
      }
      const uint64_t boundary =
          boundary_from_spans(std::move(spans), new_kv_end, log_end, min_entry,
                              [&](const LogSpan& s) {
                                return entry_starts_at(writer_.file(), s.offset, s.length);
                              });
      const GrowthPlan p = plan_growth(old_kv_end, new_kv_end, log_end, boundary, min_entry);
      engine_log()->info(
          "Online KV expansion: relocating {} bytes of WAL data growth_zone_size={} "
          "old_kv_end={} new_kv_end={} hot_tail_offset={}",
          p.copy_size(), p.copy_size(), old_kv_end, new_kv_end, log_end);

      // A transaction may have staged a new head in the writer: the headers
      // written here carry the durable one, and the staged one is put back.
      const Bytes durable_head = FENNDB_TRY(read_file_header(writer_.file())).header.head_hash;
      auto write_header = [&](const std::function<void(FileHeader&)>& change) -> EngineResult<void> {
        const Bytes staged_head = writer_.header().head_hash;
        FileHeader h = writer_.header();
        h.head_hash = durable_head;
        change(h);
        changed = true;
        FENNDB_TRY(writer_.update_header(h));
        if (staged_head != durable_head) {
          FileHeader again = writer_.header();
          again.head_hash = staged_head;
          writer_.stage_header(again);
        }
        return {};
      };

      FENNDB_TRY(write_header([&](FileHeader& h) {
        h.resize_target = target;
        h.expansion_in_progress = true;
        h.hot_tail_offset = persisted_hot_tail_offset_;
      }));
      FENNDB_TRY(relocate_growth_zone(writer_, p, [&]() -> EngineResult<void> {
        // The copies are durable. The log now ends after them and the index
        // names them, so the old layout stays whole should a later step fail.
        writer_.set_writer_offset(p.new_log_end());
        kv_->set_hot_tail_offset(p.new_log_end());
        const uint64_t count = kv_->entry_count();
        for (const KvEntry& e : records) {
          if (!p.moves(e.offset)) continue;
          KvEntry moved = e;
          moved.offset += p.shift();
          kv_->buffer_kv_entry(moved);
        }
        kv_->set_entry_count(count);
        kv_->publish_read_view();
        return kv_->force_hot_tail_flush();
      }));
      FENNDB_TRY(write_header([&](FileHeader& h) {
        h.kv_block_length = block;
        h.kv_block_stage = target;
        h.resize_target = 0;
        h.expansion_in_progress = true;
        h.hot_tail_offset = p.new_log_end();
        h.entry_count = kv_->entry_count();
      }));
      persisted_hot_tail_offset_ = p.new_log_end();

      std::vector<Void> voids;
      {
        auto void_lock = FENNDB_TRY(voids_.lock.lock_write());
        voids = adjust_voids_for_growth(voids_.map.voids(), p);
        voids_.map.replace_voids(voids);
        counters_.get()->set(Counter::kVoidCount, voids_.map.count());
        counters_.get()->set(Counter::kVoidBytes, voids_.map.total_void_bytes());
      }
      FENNDB_TRY(finalize_block_expansion(*kv_, target, p, std::move(records), std::move(voids)));
      // A page that could not be read whole leaves the mark for the next
      // open, which rebuilds the index from the log.
      const bool keep_mark = kv_->needs_dirty_startup();
      FENNDB_TRY(write_header([&](FileHeader& h) {
        h.expansion_in_progress = keep_mark;
        h.hot_tail_offset = p.new_log_end();
        h.entry_count = kv_->entry_count();
      }));
      counters_.get()->set(Counter::kHotBufferEntries, kv_->hot_buffer().size());
      engine_log()->info("Online KV block expansion complete");
      return {};
    };
    result = run();
  }
  if (!result.ok() && changed) return latch_failure("Online KV expansion failed", result.error());
  return result;
}

}  // namespace fenndb::engine
