// Batches, the head and transactions.
//
// A multi-step write holds the head lock for its whole run, so at most one
// thread is inside a transaction; the depth above 1 only comes from nesting
// on that thread. The durable work (log sync, hot tail, header) is done once
// by the outermost commit:
//
//   begin_transaction ... store_entry / flush_batch / update_head ...
//   commit:  [a growth step]  ->  hot tail written  ->  one sync (log,
//            pages, hot tail)  ->  header slot  ->  sync
//
// The order matters: the header must name only a hot tail, and entries,
// that are durable. Until the header is written the old one stays in force,
// and the entries appended since overwrote the hot tail it names, so a
// crash before the header rebuilds the index from the log, where the
// commit mark leaves this transaction out.
#include <fmt/format.h>

#include "engine/engine_logs.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

struct HeadLockTag {};
using HeadThreadList = ThreadIdentityList<HeadLockTag>;

EngineError poisoned_with(std::string_view format_text) {
  return EngineError::io(IoError::other(
      fmt::format(fmt::runtime(format_text), EngineError::poisoned_lock().io_error().message)));
}

}  // namespace

// --- Head lock ---------------------------------------------------------------

HeadGuard::HeadGuard(HeadGuard&& other) noexcept
    : engine_(std::move(other.engine_)),
      identity_(other.identity_),
      active_(std::exchange(other.active_, false)),
      lock_(std::move(other.lock_)) {
  other.lock_.reset();
}

HeadGuard::~HeadGuard() {
  if (!active_) return;
  HeadThreadList::remove_one(identity_);
  lock_.reset();  // a holding guard unlocks; poisons when unwinding
}

EngineResult<HeadGuard> StorageEngine::lock_head() {
  const uint64_t id = ops_.identity();
  const bool nested = HeadThreadList::contains(id);
  HeadThreadList::add(id);
  if (nested) return HeadGuard(keep_alive(), id, std::nullopt);
  auto lock = head_mu_.lock();
  if (!lock.ok()) {
    HeadThreadList::remove_one(id);
    return std::move(lock).error();
  }
  return HeadGuard(keep_alive(), id, std::move(*lock));
}

// --- Transactions ------------------------------------------------------------

TransactionGuard::TransactionGuard(TransactionGuard&& other) noexcept
    : engine_(std::move(other.engine_)),
      head_(std::move(other.head_)),
      depth_raised_(other.depth_raised_),
      finished_(other.finished_) {}

TransactionGuard::~TransactionGuard() {
  if (engine_ != nullptr && !finished_) engine_->release_transaction(depth_raised_);
  // head_ is released after this, so the depth is lowered under the head
  // lock; engine_ goes last.
}

EngineResult<void> TransactionGuard::commit() {
  if (engine_ == nullptr || finished_) return {};
  finished_ = true;
  return engine_->end_transaction();
}

EngineResult<TransactionGuard> StorageEngine::begin_transaction() {
  HeadGuard head = FENNDB_TRY(lock_head());
  bool raised = false;
  Bytes staged_head;
  {
    auto lock = writer_mu_.lock_read();
    if (lock.ok()) staged_head = writer_.header().head_hash;
  }
  if (auto lock = kv_mu_.lock(); lock.ok()) {
    ++transaction_depth_;
    kv_->push_undo_frame();
    tx_frames_.push_back(TxFrame{{}, std::move(staged_head), kv_->stage()});
    raised = true;
  }
  return TransactionGuard(keep_alive(), std::move(head), raised);
}

void StorageEngine::release_transaction(bool depth_raised) {
  if (!depth_raised) return;
  auto writer_lock = writer_mu_.lock_write();
  auto lock = kv_mu_.lock();
  if (!lock.ok()) return;
  if (transaction_depth_ > 0) --transaction_depth_;
  if (tx_frames_.empty()) return;
  TxFrame frame = std::move(tx_frames_.back());
  tx_frames_.pop_back();
  if (!writer_lock.ok() || frame.stage != kv_->stage()) {
    engine_log()->warn(
        "An abandoned transaction cannot be undone (the KV block grew or a lock is poisoned): "
        "its {} entries stay",
        frame.written.size());
    kv_->commit_undo_frame();
    if (!tx_frames_.empty()) {
      auto& below = tx_frames_.back().written;
      below.insert(below.end(), frame.written.begin(), frame.written.end());
    }
    return;
  }
  // Fillers over its entries, so that no later rebuild brings them back. A
  // latched engine writes nothing; its next open rebuilds without them.
  if (!latch_.reason()) {
    for (const auto& [offset, length] : frame.written) {
      if (auto r = writer_.write_void(offset, length); !r.ok()) {
        engine_log()->warn("Could not overwrite an abandoned entry at offset {}: {}", offset,
                           r.error().to_string());
      }
    }
  }
  kv_->rollback_undo_frame();
  counters_.get()->set(Counter::kHotBufferEntries, kv_->hot_buffer().size());
  FileHeader h = writer_.header();
  if (h.head_hash != frame.head) {
    h.head_hash = frame.head;
    writer_.stage_header(h);
  }
  if (auto cache = dir_key_cache_mu_.lock_write(); cache.ok()) dir_key_cache_.clear();
}

// Never holds the writer lock and the key-index mutex at once, and hands
// failures to the latch with neither held.
EngineResult<void> StorageEngine::end_transaction() {
  uint32_t old = 0;
  {
    auto lock = kv_mu_.lock();
    if (!lock.ok()) return poisoned_with("Failed to end transaction: {}");
    old = transaction_depth_;
    transaction_depth_ = old > 0 ? old - 1 : 0;
    if (old > 0) {
      kv_->commit_undo_frame();
      if (!tx_frames_.empty()) {
        TxFrame frame = std::move(tx_frames_.back());
        tx_frames_.pop_back();
        if (!tx_frames_.empty()) {
          auto& below = tx_frames_.back().written;
          below.insert(below.end(), frame.written.begin(), frame.written.end());
        }
      }
    }
  }
  if (old >= 2) return {};
  // A failed sync may have dropped pages of the file: a latched engine
  // writes nothing more to it, so the next open sees the old header and
  // recovers from what is really on disk.
  if (auto reason = latch_.reason()) return read_only_error(*reason);

  // A growth asked for inside a transaction: this commit carries one step,
  // written before its hot tail so that its sync covers it.
  FENNDB_TRY(run_growth_step_at_commit());

  // Where the hot tail of the header on disk lies.
  uint64_t named_tail = 0;
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_write());
    named_tail = writer_.written_hot_tail_offset();
  }

  // The hot tail goes down first, unsynced: the one sync below carries it
  // with the log entries it names, and only then may a header name it.
  // A transaction that appended nothing writes it over the block the header
  // on disk names; that one is written the slow way, synced before and
  // after, so that it never lands ahead of what it names (entries written
  // into free space) or leaves out (pages).
  EngineResult<void> tail;
  uint64_t hot_tail_offset = 0;
  uint64_t entry_count = 0;
  bool pages_dirty = false;
  {
    auto lock = kv_mu_.lock();
    if (!lock.ok()) return poisoned_with("Failed to flush transaction hot tail: {}");
    if (transaction_depth_ != 0) return {};  // a transaction began in between
    tail = write_hot_tail_locked(kv_->hot_tail_offset() == named_tail
                                     ? DiskKVStore::TailSync::kSyncFirst
                                     : DiskKVStore::TailSync::kByCaller);
    if (tail.ok()) {
      hot_tail_offset = kv_->hot_tail_offset();
      entry_count = kv_->entry_count();
      pages_dirty = kv_->needs_dirty_startup();
    }
  }
  if (!tail.ok())
    return latch_failure("Failed to flush hot buffer after transaction", tail.error());

  // One sync makes the log, the pages and the hot tail durable; the header
  // may then name them, with no second sync before its slot.
  EngineResult<void> synced;
  EngineResult<void> header;
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_write());
    if (auto reason = latch_.reason()) return read_only_error(*reason);
    const int64_t durable_through = writer_.newest_timestamp();
    synced = writer_.sync_writer();
    if (synced.ok()) {
      FileHeader h = writer_.header();  // carries a head staged during the transaction
      h.hot_tail_offset = hot_tail_offset;
      h.entry_count = entry_count;
      // A growth inside the transaction left the mark for this commit.
      h.expansion_in_progress = pages_dirty;
      writer_.mark_committed(h, durable_through);
      header = writer_.update_header_after_sync(h);
      if (header.ok()) persisted_hot_tail_offset_ = hot_tail_offset;
    }
  }
  if (!synced.ok()) return latch_failure("Transaction WAL sync failed", synced.error());
  if (!header.ok()) {
    return latch_failure("Failed to update header after transaction hot-tail flush",
                         header.error());
  }
  // Latched meanwhile by another failure (a tick, another thread): what this
  // transaction wrote may not have reached the disk.
  if (auto reason = latch_.reason()) return read_only_error(*reason);

  // The sync above made the pages of this transaction's flushes durable.
  {
    auto lock = kv_mu_.lock();
    if (lock.ok()) kv_->note_file_synced();
  }
  return {};
}

// --- Batches and the head --------------------------------------------------------

EngineResult<std::vector<uint64_t>> StorageEngine::append_batch_locked(
    std::vector<BatchEntry>& batch) {
  std::vector<uint64_t> offsets;
  offsets.reserve(batch.size());
  // Checked before anything is written.
  for (const BatchEntry& e : batch) FENNDB_TRY(check_key_length(e.key));
  for (const BatchEntry& e : batch) {
    const auto t = static_cast<uint8_t>(e.entry_type);
    if (!is_valid_entry_type(t)) return EngineError::invalid_entry_type(t);
  }
  // One write for the whole batch, then every record indexed.
  std::vector<EntryWrite> writes;
  std::vector<uint8_t> kv_types;
  writes.reserve(batch.size());
  kv_types.reserve(batch.size());
  for (const BatchEntry& e : batch) {
    writes.push_back(EntryWrite{e.entry_type, e.key, e.value, {}});
    kv_types.push_back(e.kv_type);
  }
  FENNDB_TRY(append_group_locked(writes, kv_types, offsets));
  return offsets;
}

EngineResult<std::vector<uint64_t>> StorageEngine::flush_batch(std::vector<BatchEntry> batch) {
  auto guard = FENNDB_TRY(ops_.enter("flush_batch"));
  FENNDB_TRY(latch_.check_writable());
  if (batch.empty()) return std::vector<uint64_t>{};
  std::vector<uint64_t> offsets;
  std::optional<KvStage> expansion;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    offsets = FENNDB_TRY(append_batch_locked(batch));
    expansion = kv_->take_pending_expansion();
  }
  if (expansion) run_online_expansion(*expansion);
  return offsets;
}

EngineResult<void> StorageEngine::write_head_locked(ByteView head, uint32_t depth) {
  FileHeader h = writer_.header();
  h.head_hash.assign(head.begin(), head.end());
  h.hot_tail_offset = writer_.writer_offset();
  h.updated_at = unix_millis_now();
  if (depth != 0) {
    writer_.stage_header(h);  // the outermost commit writes it
    return {};
  }
  // The header write syncs the log before its slot: it commits all of it.
  writer_.mark_committed(h, std::max(h.updated_at, writer_.newest_timestamp()));
  FENNDB_TRY(writer_.update_header_synced(h));
  persisted_hot_tail_offset_ = h.hot_tail_offset;
  return {};
}

EngineResult<void> StorageEngine::update_head(ByteView head) {
  auto guard = FENNDB_TRY(ops_.enter("update_head"));
  FENNDB_TRY(latch_.check_writable());
  auto head_lock = FENNDB_TRY(lock_head());
  EngineResult<void> written;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    uint32_t depth = 0;
    {
      auto kv_lock = FENNDB_TRY(kv_mu_.lock());
      depth = transaction_depth_;
    }
    written = write_head_locked(head, depth);
  }
  // A header write that failed leaves it unknown what its syncs made
  // durable: the same doubt that latches a failed commit.
  if (!written.ok()) return latch_failure("Failed to write header with new head", written.error());
  return {};
}

EngineResult<std::vector<uint64_t>> StorageEngine::flush_batch_and_update_head(
    std::vector<BatchEntry> batch, ByteView head) {
  auto guard = FENNDB_TRY(ops_.enter("flush_batch_and_update_head"));
  FENNDB_TRY(latch_.check_writable());
  auto head_lock = FENNDB_TRY(lock_head());
  if (batch.empty()) {
    FENNDB_TRY(update_head(head));
    return std::vector<uint64_t>{};
  }
  std::vector<uint64_t> offsets;
  std::optional<KvStage> expansion;
  EngineResult<void> written;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    offsets = FENNDB_TRY(append_batch_locked(batch));
    written = write_head_locked(head, transaction_depth_);
    expansion = kv_->take_pending_expansion();
  }
  if (expansion) run_online_expansion(*expansion);
  if (!written.ok()) return latch_failure("Failed to write header with new head", written.error());
  return offsets;
}

}  // namespace fenndb::engine
