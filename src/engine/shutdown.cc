// Shutdown and the periodic tick: the two ways the engine makes its file
// durable without a caller asking for each write.
//
// Shutdown's flush sequence:  field-index buffer -> bucket pages -> hot
// tail -> header -> log sync. The first failure latches the engine and ends
// the sequence: a latched engine writes nothing more to its file. A failure found under a lock is handed to the latch only after that
// lock is released (the emergency spill try-locks the engine's locks).
//
// The tick costs one try-lock when nothing is unsaved; otherwise it syncs
// the log, writes the hot tail and (outside a transaction) the header. It
// skips the beat instead of waiting when the key index or the writer is
// busy.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "engine/engine_logs.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// An unsigned decimal that fits in 64 bits, with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string operations_text(const ActiveOperationsSnapshot& s) {
  std::string out = "[";
  for (const auto& [label, count] : s.operations) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("({}, {})", label, count);
  }
  return out + "]";
}

using Failures = std::vector<std::pair<std::string_view, std::string>>;

}  // namespace

uint64_t shutdown_operation_wait_seconds() {
  const char* v = std::getenv("FENNDB_SHUTDOWN_OPERATION_WAIT_SECS");
  if (v == nullptr) return kDefaultShutdownWaitSeconds;
  return parse_u64(v).value_or(kDefaultShutdownWaitSeconds);
}

EngineResult<void> StorageEngine::shutdown() {
  stop_counter_measurement();
  if (shutdown_completed_.load()) {
    engine_log()->debug("Storage engine shutdown already complete");
    return {};
  }
  {
    std::unique_lock lock(shutdown_call_mu_);
    if (shutdown_attempt_running_ && shutdown_attempt_thread_ == std::this_thread::get_id()) {
      return EngineError::shutting_down();  // called from inside the attempt itself
    }
    if (shutdown_attempt_running_) {
      // Another thread is shutting the engine down: its outcome is ours.
      const uint64_t running = shutdown_attempts_ended_;
      shutdown_call_cv_.wait(lock, [&] { return shutdown_attempts_ended_ != running; });
      return last_shutdown_result_;
    }
    shutdown_attempt_running_ = true;
    shutdown_attempt_thread_ = std::this_thread::get_id();
  }
  EngineResult<void> result = shutdown_attempt();
  {
    std::lock_guard lock(shutdown_call_mu_);
    shutdown_attempt_running_ = false;
    ++shutdown_attempts_ended_;
    last_shutdown_result_ = result;
  }
  shutdown_call_cv_.notify_all();
  return result;
}

EngineResult<void> StorageEngine::shutdown_attempt() {
  const uint64_t wait = shutdown_wait_seconds_.value_or(shutdown_operation_wait_seconds());
  if (shutdown_completed_.load()) {
    engine_log()->debug("Storage engine shutdown already complete");
    return {};
  }
  const bool repeated_attempt = shutdown_requested_.exchange(true);
  engine_log()->info("Shutting down storage engine...");
  ops_.begin_shutdown();
  // The operations the flush calls on this thread are nested: neither
  // counted nor refused.
  OperationGuard self = ops_.enter_nested("shutdown");

  const uint64_t waited = repeated_attempt ? 0 : wait;
  ActiveOperationsSnapshot open = ops_.wait_for_active_operations(waited);
  if (open.active_operations > 0) {
    engine_log()->error(
        "Storage engine shutdown blocked by active operations active_operations={} operations={} "
        "wait_seconds={} repeated_attempt={}",
        open.active_operations, operations_text(open), waited, repeated_attempt);
    return EngineError::shutting_down();
  }
  if (shutdown_flush_running_.exchange(true)) {
    if (shutdown_completed_.load()) return {};
    engine_log()->warn("Storage engine shutdown flush is already in progress");
    return EngineError::shutting_down();
  }
  std::optional<std::string> first_failure = run_shutdown_flush();
  if (!first_failure) {
    compact_at_shutdown();
    engine_log()->info("Storage engine shutdown complete");
    shutdown_completed_.store(true);
    return {};
  }
  shutdown_flush_running_.store(false);  // a later call may try again
  return EngineError::durability_failure(std::move(*first_failure));
}

void StorageEngine::record_shutdown_failure(std::optional<std::string>& first,
                                            std::string_view label, std::string_view text) {
  EngineError e = latch_failure(label, text);
  if (!first) first = e.to_string();
}

EngineResult<void> StorageEngine::write_hot_tail_locked(DiskKVStore::TailSync sync) {
  // flush_hot_buffer also clears the unsaved count; with nothing unsaved the
  // block is still written, because the header about to be written names
  // it and appends since the last one may have overwritten it.
  return kv_->unsaved_hot_entry_count() > 0 ? kv_->flush_hot_buffer(sync)
                                            : kv_->force_hot_tail_flush(sync);
}

std::optional<std::string> StorageEngine::run_shutdown_flush() {
  const std::string poisoned = EngineError::poisoned_lock().io_error().message;
  std::optional<std::string> first;
  auto record_all = [&](const Failures& found) {
    for (const auto& [label, text] : found) record_shutdown_failure(first, label, text);
  };

  // Latched: a failed sync may have dropped pages, so a header written now
  // could name bytes that are not on disk. Nothing more is written; the
  // emergency spill holds the hot buffer and the next open recovers.
  if (auto reason = latch_.reason()) {
    record_shutdown_failure(first, "Index buffer flush failed during shutdown",
                            read_only_error(*reason).to_string());
    return first;
  }
  {
    // The flush takes the buffer's mutex itself and stores files: it must
    // not be held here.
    EngineResult<uint64_t> flushed = flush_index_buffer(*this);
    if (!flushed.ok()) {
      record_shutdown_failure(first, "Index buffer flush failed during shutdown",
                              flushed.error().to_string());
    }
  }

  Failures found;
  {
    auto lock = kv_mu_.lock();
    if (!lock.ok()) {
      found.emplace_back("Could not acquire KV lock during shutdown", poisoned);
    } else {
      if (auto r = kv_->flush(); !r.ok()) {
        found.emplace_back("KV flush failed during shutdown", r.error().to_string());
      } else if (auto t = write_hot_tail_locked(); !t.ok()) {
        found.emplace_back("Hot file flush failed during shutdown", t.error().to_string());
      }
    }
  }
  record_all(found);
  found.clear();
  if (first) return first;

  // Without values from the key index the header on disk is left as it is.
  std::optional<std::pair<uint64_t, uint64_t>> values;
  bool in_transaction = false;
  bool pages_damaged = false;
  {
    auto lock = kv_mu_.lock();
    if (lock.ok()) values.emplace(kv_->hot_tail_offset(), kv_->entry_count());
    in_transaction = lock.ok() && transaction_depth_ > 0;
    pages_damaged = lock.ok() && kv_->needs_dirty_startup();
  }
  if (!values) {
    record_shutdown_failure(first, "Could not acquire KV lock for header update during shutdown",
                            poisoned);
    return first;
  }

  {
    auto lock = writer_mu_.lock_write();
    if (!lock.ok()) {
      found.emplace_back("Could not acquire writer lock during shutdown", poisoned);
    } else {
      if (latch_.reason()) {
        // Latched by another thread meanwhile: write nothing more.
        found.emplace_back("Header update failed during shutdown",
                           read_only_error(*latch_.reason()).to_string());
      } else {
        FileHeader h = writer_.header();
        h.hot_tail_offset = values->first;
        h.entry_count = values->second;
        // A page found damaged since the open: the next open rebuilds.
        if (pages_damaged) h.expansion_in_progress = true;
        // The header write syncs the log first; an open transaction's
        // entries stay uncommitted.
        if (!in_transaction) writer_.mark_committed(h, writer_.newest_timestamp());
        if (auto r = writer_.update_header(h); r.ok()) {
          persisted_hot_tail_offset_ = values->first;
        } else {
          found.emplace_back("Header update failed during shutdown", r.error().to_string());
        }
        // A sync writes nothing: it still runs after a failed header write.
        if (auto r = writer_.sync_writer(); !r.ok()) {
          found.emplace_back("WAL sync failed during shutdown", r.error().to_string());
        }
      }
    }
  }
  record_all(found);
  return first;
}

void StorageEngine::run_timer_tick() {
  flush_on_tick();
  if (compaction_.enabled && !latch_.reason()) {
    if (auto r = compact_if_due(); !r.ok() && r.error().kind() != EngineError::Kind::ShuttingDown) {
      engine_log()->warn("Compaction failed, the database stays as it was: {}",
                         r.error().to_string());
    }
  }
}

void StorageEngine::flush_on_tick() {
  if (latch_.reason()) return;
  // A compaction between the steps below moves the engine to another file:
  // what a step found then names the old one.
  const uint64_t generation = file_generation_.load();

  EngineResult<void> synced;
  int64_t durable_through = 0;  // every entry up to this timestamp is synced
  {
    auto writer_lock = writer_mu_.try_lock_write();
    if (!writer_lock.ok()) return;
    {
      auto kv_lock = kv_mu_.try_lock();
      if (!kv_lock.ok()) return;
      // A hot tail no header names (written by an insert, a page flush, or
      // a beat that then found the writer busy) is work too: a crash now
      // would open with the old one, and the rebuild would drop its entries.
      const bool unnamed = transaction_depth_ == 0 &&
                           kv_->hot_tail_offset() != writer_.written_hot_tail_offset();
      if (kv_->unsaved_hot_entry_count() == 0 && !unnamed) return;
    }
    synced = writer_.sync_writer();
    durable_through = writer_.newest_timestamp();
  }
  if (!synced.ok()) {
    latch_failure("Timer WAL sync failed", synced.error());
    return;
  }

  // The log is durable; the hot tail may name its entries.
  EngineResult<void> tail;
  std::optional<std::pair<uint64_t, uint64_t>> values;
  bool pages_damaged = false;
  {
    auto lock = kv_mu_.lock();
    if (!lock.ok() || file_generation_.load() != generation) return;
    if (kv_->unsaved_hot_entry_count() > 0) tail = kv_->flush_hot_buffer();
    // An open transaction writes the header at its end.
    if (tail.ok() && transaction_depth_ == 0) {
      values.emplace(kv_->hot_tail_offset(), kv_->entry_count());
    }
    pages_damaged = kv_->needs_dirty_startup();
  }
  if (!tail.ok()) {
    latch_failure("Timer hot-tail flush failed", tail.error());
    return;
  }
  if (!values) return;
  if (tick_hook_) tick_hook_();

  EngineResult<void> header;
  {
    auto lock = writer_mu_.try_lock_write();
    if (!lock.ok() || latch_.reason() || file_generation_.load() != generation) return;
    FileHeader h = writer_.header();
    h.hot_tail_offset = values->first;
    h.entry_count = values->second;
    if (pages_damaged) h.expansion_in_progress = true;  // the next open rebuilds
    writer_.mark_committed(h, durable_through);
    // A transaction may have begun since the check above and staged its head.
    header = writer_.update_header_keeping_head(h);
    if (header.ok()) persisted_hot_tail_offset_ = values->first;
  }
  if (!header.ok()) latch_failure("Timer header update failed", header.error());
}

}  // namespace fenndb::engine
