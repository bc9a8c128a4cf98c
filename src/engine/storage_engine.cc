// StorageEngine: its state, the lock file, the counters taken at start-up,
// the durability latch's entry point and the path-key cache. Creation,
// opening, entries, transactions and shutdown have files of their own.
#include "engine/storage_engine.h"

#include <chrono>

#include <fmt/format.h>

#include "engine/emergency_spill.h"
#include "engine/engine_logs.h"
#include "engine/file_header.h"
#include "engine/kv_read_view.h"
#include "engine/live_tree.h"
#include "engine/log_region.h"
#include "engine/void_recovery.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

}  // namespace

std::filesystem::path lock_path_for(const std::filesystem::path& db_path) {
  return fmt::format("{}.lock", db_path.string());
}

EngineResult<FileLock> acquire_lock_file(const std::filesystem::path& lock_path) {
  auto lock = FileLock::try_lock_steps(lock_path);
  if (lock.ok()) return std::move(*lock);
  const FileLock::Failure& f = lock.error();
  if (!f.opened) {
    return EngineError::io(IoError::other(
        fmt::format("Failed to create lock file '{}': {}", lock_path.string(), f.error.message)));
  }
  std::string db = lock_path.string();
  if (db.ends_with(".lock")) db.resize(db.size() - 5);
  return EngineError::database_locked(IoError::other(fmt::format(
      "Database '{}' is locked by another process. Only one process can open a database at a "
      "time.",
      db)));
}

StorageEngine::StorageEngine(Parts parts)
    : path_(std::move(parts.path)),
      hash_algorithm_(parts.writer.header().hash_algorithm),
      opener_(std::move(parts.opener)),
      lock_file_(std::move(parts.lock)),
      read_view_(parts.kv->read_view_cell()),
      shutdown_wait_seconds_(parts.shutdown_wait_seconds),
      spill_dir_(std::move(parts.spill_dir)),
      wal_spill_max_bytes_(parts.wal_spill_max_bytes),
      compaction_(parts.compaction),
      sync_folder_(std::move(parts.sync_folder)),
      writer_(std::move(parts.writer)),
      persisted_hot_tail_offset_(parts.persisted_hot_tail_offset),
      kv_(std::move(parts.kv)),
      voids_(hash_algorithm_) {
  for (const Void& v : parts.voids) voids_.map.insert_void(v.offset, v.size);
}

std::shared_ptr<StorageEngine> StorageEngine::keep_alive() {
  if (std::shared_ptr<StorageEngine> owned = weak_from_this().lock()) return owned;
  return std::shared_ptr<StorageEngine>(std::shared_ptr<StorageEngine>(), this);
}

StorageEngine::~StorageEngine() {
  join_counter_measurement();
  auto r = shutdown();
  if (!r.ok())
    engine_log()->error("Storage engine drop shutdown failed: {}", r.error().to_string());
  // A latched engine writes nothing more: the key index's drop must not
  // flush its pages either.
  // No other thread can reach the engine now.
  if (latch_.reason()) kv_->clear_hot_buffer();
}

EngineResult<std::unique_ptr<File>> StorageEngine::open_handle(const EngineFileOpener& opener,
                                                               const std::filesystem::path& path,
                                                               const OpenOptions& options,
                                                               EngineFile role) {
  if (opener) {
    auto f = opener(path, options, role);
    if (!f.ok()) return EngineError::from_io(std::move(f).error());
    return std::move(*f);
  }
  auto f = PosixFile::open(path, options);
  if (!f.ok()) return EngineError::from_io(std::move(f).error());
  return std::unique_ptr<File>(std::move(*f));
}

// Runs while no other thread can reach the engine (create and open). The
// walk of the whole index and tree is what made an open slow; it now runs
// after the open returns. It takes the head lock before the open returns,
// so every store, delete or snapshot (which all hold that lock) comes after
// it and counts on top of what it measured.
void StorageEngine::measure_counters() {
  join_counter_measurement();
  auto fresh = std::make_shared<EngineCounters>();
  if (auto lock = voids_.lock.lock_read(); lock.ok())
    fresh->set(Counter::kVoidBytes, voids_.map.total_void_bytes());
  fresh->hold_reads();
  counters_.replace(fresh);
  counter_stop_.store(false);
  {
    std::lock_guard lock(counter_mu_);
    measuring_ = fresh;
  }
  std::promise<void> holding;
  std::future<void> held = holding.get_future();
  counter_thread_ = std::thread([this, fresh, &holding] { run_counter_measurement(fresh, holding); });
  held.wait();
}

void StorageEngine::run_counter_measurement(std::shared_ptr<EngineCounters> fresh,
                                            std::promise<void>& holding) {
  // Its reads are neither counted nor refused: a shutdown does not wait for
  // them (it tells the measurement to stop, which ends it soon after).
  OperationGuard self = ops_.enter_nested("counter measurement");
  std::optional<HeadGuard> head;
  if (auto guard = lock_head(); guard.ok()) {
    head.emplace(std::move(*guard));
    // The guard must not keep the engine alive: the engine ends this thread.
    head->engine_ = std::shared_ptr<StorageEngine>(std::shared_ptr<StorageEngine>(), this);
  }
  holding.set_value();  // `holding` is gone from here on

  CounterSources sources;
  sources.hash_algorithm = hash_algorithm_;
  IndexTally tally;
  const size_t hash_len = hash_length(hash_algorithm_);
  const bool listed = for_each_live_record(
      *read_view_->load(),
      [&](uint8_t flags, uint32_t length) { tally.add(flags, length, hash_len); }, &counter_stop_);
  if (listed) {
    sources.index_tally = tally;
    sources.live_tree = measure_live_tree(*this, &counter_stop_);
  }
  if (!counter_stop_.load()) {
    std::shared_ptr<EngineCounters> measured = measure_engine_counters(sources);
    for (Counter c : {Counter::kLiveFiles, Counter::kLiveDirectories, Counter::kSymlinks,
                      Counter::kChunks, Counter::kSnapshots, Counter::kForks,
                      Counter::kLogicalBytes, Counter::kChunkBytes}) {
      fresh->add(c, measured->get(c));
    }
  }
  persist_damage_mark();
  finish_counter_reads();  // with what is there when the engine is closing
  // The dead bytes need every entry the tree reaches: measured without the
  // head lock, so that writers do not wait for it. A write meanwhile only
  // adds entries, which the next measurement counts.
  head.reset();
  if (listed && !counter_stop_.load()) measure_dead_bytes(&counter_stop_);
}

void StorageEngine::finish_counter_reads() {
  std::lock_guard lock(counter_mu_);
  if (measuring_) measuring_->release_reads();
  measuring_.reset();
}

// The thread is not waited for here: it may be waiting for a lock the
// caller holds. Told to stop, it ends soon after; the engine's drop joins it.
void StorageEngine::stop_counter_measurement() {
  counter_stop_.store(true);
  finish_counter_reads();
}

void StorageEngine::join_counter_measurement() {
  stop_counter_measurement();
  if (counter_thread_.joinable()) counter_thread_.join();
}

// Every page was read by the measurement: one that failed its check makes
// the next open rebuild the index, also when the engine is killed before it
// writes a header of its own. The locks are tried, never waited for: the
// thread must end soon once the engine closes, and a caller may hold them
// across a shutdown. A writer that keeps them busy writes the mark with its
// own next header (a commit, the timer, the shutdown).
void StorageEngine::persist_damage_mark() {
  for (int attempt = 0; attempt < 100 && !counter_stop_.load(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      auto kv_lock = kv_mu_.try_lock();
      if (!kv_lock.ok()) continue;
      // An open transaction's commit writes the mark.
      if (!kv_->needs_dirty_startup() || transaction_depth_ != 0) return;
    }
    EngineResult<void> written;
    {
      auto writer_lock = writer_mu_.try_lock_write();
      if (!writer_lock.ok()) continue;
      if (latch_.reason() || writer_.header().expansion_in_progress) return;
      FileHeader h = writer_.header();
      // Only the mark changes: the header names what the one on disk names.
      h.hot_tail_offset = writer_.written_hot_tail_offset();
      h.expansion_in_progress = true;
      written = writer_.update_header_keeping_head(std::move(h));
    }
    if (!written.ok())
      latch_failure("Failed to mark the header for an index rebuild", written.error());
    return;
  }
}

void StorageEngine::sync_voids_to_key_index() {
  std::optional<VoidTotals> totals = sync_pending_voids(voids_, kv_mu_, *kv_);
  if (!totals) return;
  auto c = counters_.get();
  c->set(Counter::kVoidCount, totals->count);
  c->set(Counter::kVoidBytes, totals->bytes);
}

EngineError StorageEngine::latch_failure(std::string_view context, std::string_view error) {
  return latch_durability_failure(latch_, context, error, spill_sources());
}

// Each source only tries its lock and lets it go before returning: the
// spill runs on a failing thread and must never wait for the engine.
EmergencySpillSources StorageEngine::spill_sources() {
  EmergencySpillSources s;
  s.hash_algorithm = hash_algorithm_;
  s.spill_dir = spill_dir_;
  s.wal_spill_max_bytes = wal_spill_max_bytes_;
  s.writer = [this]() -> TriedCopy<SpillWriterState> {
    auto lock = writer_mu_.try_lock_read();
    if (!lock.ok()) return unexpected(lock.error());
    const FileHeader& h = writer_.header();
    return SpillWriterState{path_, h.kv_block_offset, h.kv_block_length, writer_.writer_offset(),
                            persisted_hot_tail_offset_};
  };
  s.key_index = [this]() -> TriedCopy<HotTail> {
    auto lock = kv_mu_.try_lock();
    if (!lock.ok()) return unexpected(lock.error());
    return kv_->emergency_hot_tail_spill();
  };
  s.index_buffer = [this]() -> TriedCopy<EngineResult<nlohmann::json>> {
    auto lock = index_buffer_mu_.try_lock();
    if (!lock.ok()) return unexpected(lock.error());
    return spill_index_buffer(index_buffer_, hash_len());
  };
  s.open_log = [this](const std::filesystem::path& p) -> Result<std::unique_ptr<File>, IoError> {
    if (opener_) return opener_(p, OpenOptions{.read = true}, EngineFile::kSpillRead);
    return FENNDB_TRY(PosixFile::open(p, OpenOptions{.read = true}));
  };
  return s;
}

std::optional<KvStage> StorageEngine::requested_expansion() {
  auto lock = kv_mu_.lock();
  if (!lock.ok()) return std::nullopt;
  return requested_expansion_;
}

int64_t StorageEngine::now_ms() const { return clock_ ? clock_() : unix_millis_now(); }

void StorageEngine::cache_dir_key(std::string path, Bytes dir_key) {
  auto lock = dir_key_cache_mu_.lock_write();
  if (!lock.ok()) return;
  dir_key_cache_.insert_or_assign(std::move(path), std::move(dir_key));
}

std::optional<Bytes> StorageEngine::cached_dir_key(std::string_view path) {
  auto lock = dir_key_cache_mu_.lock_read();
  if (!lock.ok()) return std::nullopt;
  auto it = dir_key_cache_.find(path);
  if (it == dir_key_cache_.end()) return std::nullopt;
  return it->second;
}

uint64_t StorageEngine::TEST_persisted_hot_tail_offset() {
  auto lock = writer_mu_.lock_read();
  return lock.ok() ? persisted_hot_tail_offset_ : 0;
}

uint64_t StorageEngine::TEST_writer_offset() {
  auto lock = writer_mu_.lock_read();
  return lock.ok() ? writer_.writer_offset() : 0;
}

uint32_t StorageEngine::TEST_transaction_depth() {
  auto lock = kv_mu_.lock();
  return lock.ok() ? transaction_depth_ : 0;
}

size_t StorageEngine::TEST_unsaved_hot_entries() {
  auto lock = kv_mu_.lock();
  return lock.ok() ? kv_->unsaved_hot_entry_count() : 0;
}

// --- Entry places --------------------------------------------------------------

EngineResult<std::optional<StorageEngine::EntryPlace>> StorageEngine::live_entry_place(
    ByteView key) {
  auto guard = FENNDB_TRY(ops_.enter("live_entry_place"));
  // Under the writer lock: the log's start is read there too.
  std::optional<PoisonSharedMutex::ReadGuard> lock;
  std::optional<KvPlace> record = FENNDB_TRY(place_under_writer_lock(key, false, lock));
  if (!record) return std::nullopt;
  return EntryPlace{record->offset, record->length, place_log_start()};
}

uint64_t StorageEngine::place_log_start() const {
  const FileHeader& h = writer_.header();
  return wal_start_of(h.kv_block_offset, h.kv_block_length) +
         (file_generation_.load() << 48);
}

// --- Places of entries just stored ---------------------------------------------

std::optional<uint64_t> StorageEngine::log_start() {
  auto lock = writer_mu_.lock_read();
  if (!lock.ok()) return std::nullopt;
  return place_log_start();
}

}  // namespace fenndb::engine
