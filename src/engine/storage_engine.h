// StorageEngine: one open database file. It stores and reads log entries,
// keeps the key index and the free regions of the log, commits batches and
// transactions durably, refuses writes after a serious durability failure,
// and shuts down cleanly.
//
//   auto engine = StorageEngine::create(path);   // or ::open(path)
//   {
//     auto tx = (*engine)->begin_transaction();  // head lock + transaction
//     (*engine)->store_entry(EntryType::FileRecord, key, value);
//     (*engine)->update_head(new_head);          // staged until the commit
//     auto done = tx->commit();                  // sync, hot tail, header
//   }
//
// Lock order. Take these in this order, release them in reverse, and never
// take an earlier one while holding a later one:
//
//   1. head lock        lock_head() / begin_transaction(); re-entrant per thread
//   2. writer lock      reader-writer lock over the AppendWriter
//   3. key-index mutex  over the DiskKVStore and the transaction depth
//   4. VoidMap lock     reader-writer lock over the free regions
//
// Each of these is taken alone, for a few steps, and never while waiting for
// another: the latch mutex, the operation record's mutex, the field-index
// buffer mutex, the path-key cache lock, the directory content cache
// mutex, the read-view cell's mutex.
// Failures are handed to the durability latch with no engine lock held: its
// emergency spill try-locks the writer lock, the key-index mutex and the
// field-index buffer mutex.
//
// Every public operation opens its OperationGuard under its own name (so
// that shutdown can refuse new operations and wait for running ones) and
// every write then checks the latch. Reads find their key in the key index's
// published read view without a lock and hold the writer lock shared while
// they read the entry.
//
// Thread safety: every method may be called from any thread. A HeadGuard or
// TransactionGuard belongs to the thread that took it and must end there; it
// keeps the engine alive while it lives, so the engine may be released
// before it (the guard then runs the engine's release when it ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/append_writer.h"
#include "engine/btree_node_cache.h"
#include "engine/dir_content_cache.h"
#include "engine/disk_kv_store.h"
#include "engine/durability_latch.h"
#include "engine/emergency_spill.h"
#include "engine/engine_counters.h"
#include "engine/engine_error.h"
#include "engine/format.h"
#include "engine/index_buffer.h"
#include "engine/index_config.h"
#include "engine/kv_expand.h"
#include "engine/kv_stages.h"
#include "engine/lock_utils.h"
#include "engine/open_progress.h"
#include "engine/operation_guard.h"
#include "engine/parallel_parts.h"
#include "engine/void_map.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// Where a new database's pieces go (frozen: every new file has this layout).
constexpr uint64_t kNewKvBlockOffset = 512;
constexpr uint64_t kNewHotTailOffset = 66048;  // 512 + the 65,536-byte stage-0 block
constexpr uint64_t kNewFileLength = 66066;     // the empty hot tail ends the file

// The shutdown wait when FENNDB_SHUTDOWN_OPERATION_WAIT_SECS is unusable.
constexpr uint64_t kDefaultShutdownWaitSeconds = 600;

// The handles the engine opens on its database file, so that a test can
// wrap each one.
enum class EngineFile : uint8_t {
  kWriter,      // the append writer's read-write handle (log, header, syncs)
  kWriterRead,  // the append writer's read-only handle (entry reads)
  kKeyIndex,    // the key index's read-write handle (pages, hot tail)
  kHotTail,     // short-lived: writing the first hot tail, reading it at open
  kSpillRead,   // the emergency spill's copy of the log tail
  kScan,        // short-lived, read-only: the log scans of recovery and block growth
};

using EngineFileOpener = std::function<Result<std::unique_ptr<File>, IoError>(
    const std::filesystem::path&, const OpenOptions&, EngineFile)>;

// When the database is rewritten into a new file with only its live
// entries (compaction), at shutdown or while it is open (compact_if_due,
// which the timer tick calls): once the dead bytes of the log (those no
// read can reach any more: superseded and deleted versions, released
// entries, fillers, gaps) reach both `min_dead_bytes` and
// `min_dead_percent` of the log.
struct LiveSet;  // live_set.h

struct CompactionPolicy {
  bool enabled = true;
  uint64_t min_dead_bytes = uint64_t{16} << 20;
  uint32_t min_dead_percent = 50;
};

using FolderSyncer = std::function<Result<void, IoError>(const std::filesystem::path&)>;

struct EngineOptions {
  // Opens every handle of the database file (not the lock file). Empty:
  // PosixFile::open.
  EngineFileOpener open_file;
  // Receives the progress of open (and of the index rebuild it may run).
  // Empty: none.
  OpenProgressObserver progress;
  // Flushes a folder's entries after create made a file in it (the lock
  // file, the database file), so that a crash cannot make them vanish.
  // Empty: sync_directory.
  // Also the folder sync after a compaction's rename.
  FolderSyncer sync_folder;
  // How long shutdown waits for running operations, in seconds. Empty:
  // FENNDB_SHUTDOWN_OPERATION_WAIT_SECS, read at each call (600 s unset).
  std::optional<uint64_t> shutdown_wait_seconds;
  // The first folder an emergency spill tries, in place of
  // FENNDB_EMERGENCY_SPILL_DIR. Empty: that variable, read at each spill.
  std::optional<std::filesystem::path> emergency_spill_dir;
  // The most log bytes an emergency spill copies (0: no limit), in place of
  // FENNDB_EMERGENCY_WAL_SPILL_MAX_BYTES. Empty: that variable (4 GiB unset).
  std::optional<uint64_t> emergency_wal_spill_max_bytes;
  // When the file is compacted (see CompactionPolicy).
  CompactionPolicy compaction;
  // A compaction's own copy: it is written with no index on purpose, so the
  // rebuild at its open is the plan, not damage, and is logged as such.
  bool compacted_copy = false;
};

// One entry of a batch.
struct BatchEntry {
  Bytes key;  // the key the index finds the entry under
  Bytes value;
  EntryType entry_type = EntryType::Chunk;
  uint8_t kv_type = 0;  // the key-index type code recorded for it

  // An entry whose key-index type code follows from its type.
  static BatchEntry of(EntryType type, Bytes key, Bytes value) {
    return BatchEntry{std::move(key), std::move(value), type, kv_type_code(type)};
  }
};

// A key and the value of its entry, as entries_by_type lists them.
using KeyValue = std::pair<Bytes, Bytes>;

class StorageEngine;

// The head lock, held while the guard lives. Serialises every change of the
// head and the directory tree. *Holding* when it took the lock, *nested*
// when its thread already held it (then it unlocks nothing). Move-only.
class HeadGuard {
 public:
  HeadGuard(HeadGuard&& other) noexcept;
  HeadGuard& operator=(HeadGuard&&) = delete;
  HeadGuard(const HeadGuard&) = delete;
  HeadGuard& operator=(const HeadGuard&) = delete;
  ~HeadGuard();

  bool holding() const { return lock_.has_value(); }

 private:
  friend class StorageEngine;
  HeadGuard(std::shared_ptr<StorageEngine> engine, uint64_t identity,
            std::optional<PoisonMutex::Guard> lock)
      : engine_(std::move(engine)), identity_(identity), active_(true), lock_(std::move(lock)) {}

  // Keeps the engine, whose head lock it holds, alive while it lives; goes
  // last, after the lock is released.
  std::shared_ptr<StorageEngine> engine_;
  uint64_t identity_;
  bool active_;
  std::optional<PoisonMutex::Guard> lock_;
};

// A write transaction: holds the head lock and one level of the
// transaction depth. Transactions nest on one thread; only the outermost
// commit does the durable work (log sync, hot tail, header), once.
//
// End it with commit() to make its work durable and learn whether that
// worked. Destroying it without a commit only releases it: the depth is
// lowered and the head lock released, nothing is written or synced (what
// it wrote reaches the disk with the next commit, tick or shutdown).
// Move-only; must be destroyed on the thread that began it.
//
// Released without a commit (an error part way, or a caller that gave up),
// a transaction leaves nothing behind: the entries written while it was
// open are overwritten by Void fillers, the key index records and the head
// it staged go back to what they were, the path-key cache is emptied. While
// a transaction is open every write to the engine joins it, from any
// thread. After a growth of the KV block inside it nothing can be put back
// (the log moved), and the writes stay (logged).
class TransactionGuard {
 public:
  TransactionGuard(TransactionGuard&& other) noexcept;
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  // Ends the transaction. Inside an outer one it only lowers the depth (the
  // outer one then commits or abandons its work too).
  // The outermost commit syncs the log, writes the hot tail and writes the
  // header (with any head staged by update_head), and fails with:
  //   IoError "Failed to end transaction: {}" or "Failed to flush
  //   transaction hot tail: {}" around the poisoned-lock text;
  //   DurabilityFailure from the latch when the sync, the hot tail or the
  //   header failed (the engine is then read-only);
  //   DurabilityFailure "database is read-only after serious durability
  //   failure: {}" when the engine was latched before the commit ended, for
  //   work that may not have reached the disk.
  // A second call does nothing.
  EngineResult<void> commit();

 private:
  friend class StorageEngine;
  TransactionGuard(std::shared_ptr<StorageEngine> engine, HeadGuard head, bool depth_raised)
      : engine_(std::move(engine)), head_(std::move(head)), depth_raised_(depth_raised) {}

  // Kept alive while the transaction lives; null once moved from.
  std::shared_ptr<StorageEngine> engine_;
  HeadGuard head_;
  bool depth_raised_;
  bool finished_ = false;
};

class StorageEngine : public std::enable_shared_from_this<StorageEngine> {
 public:
  // create_engine: makes a new database file at `path` (never over an
  // existing one) under its lock file "<path>.lock" and opens it. The file
  // is 66,066 bytes: header slots, an empty stage-0 KV block at 512 and an
  // empty hot tail at 66,048, where the first entry goes. Errors: IoError
  // "Failed to create lock file '{}': {}"; IoError "Database '{}' is locked
  // by another process. Only one process can open a database at a time.";
  // IoError (already exists) for an existing file, left untouched; file
  // errors; the lock refusal has the kind DatabaseLocked (same text). Every
  // error releases the lock; a file created before the failure stays behind.
  static EngineResult<std::shared_ptr<StorageEngine>> create(const std::filesystem::path& path,
                                                             EngineOptions options = {});

  // open_engine: opens an existing database under its lock file; opening is
  // also the crash recovery. A clean file (valid KV block, readable hot
  // tail, every bucket page sound) opens without scanning the log and
  // without writing to it. Otherwise, in this order: a pending growth of the
  // KV block is finished (kv_expand.h); a file without a valid block gets
  // one at 512, the log moved behind it; and a file whose index cannot be
  // trusted (hot tail missing, a damaged page, a grown or new block, or the
  // header's expansion_in_progress mark) has its index rebuilt from a scan
  // of the whole log and its voids from the log's gaps. Errors: the lock
  // errors above; the header's errors; PatchDatabase for a patch export
  // (nothing written); the errors of the block placement, the rebuild and
  // the void recovery, after which the file is left for the next open to
  // recover. Every error releases the lock.
  static EngineResult<std::shared_ptr<StorageEngine>> open(const std::filesystem::path& path,
                                                           EngineOptions options = {});
  // Where a compaction lays down the new file: "{path}.compact". An open
  // removes one it finds (a crash came before its rename).
  static std::filesystem::path compaction_path_for(const std::filesystem::path& path);

  // Release: shutdown(), logging its error.
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // --- Entries ---------------------------------------------------------------
  //
  // Keys are H-byte hashes (32 bytes here); the writes refuse any other
  // length, which the key index could not keep.

  // Appends an entry and indexes it; a chunk may instead go into a free
  // region of the log. When the index finds a bucket page full, the call
  // then grows the KV block before it returns (store_entry, flush_batch and
  // flush_batch_and_update_head; kv_expand.h): a failed growth is logged,
  // latches the engine once the file was changed, and leaves the write
  // itself successful. Returns the entry's offset. Errors: ShuttingDown;
  // DurabilityFailure when latched; InvalidInput "key length {} exceeds
  // maximum {} bytes" / "value length ..." above 2^30 bytes; the writer's and
  // the key index's errors (an entry written but not indexed stays in the
  // log); InvalidInput "key length {} does not match the hash length {}" for
  // a key that is not H bytes (nothing written).
  EngineResult<uint64_t> store_entry(EntryType type, ByteView key, ByteView value,
                                     EntryOptions options = {});
  // store_entry for each of `entries` in order, the locks taken once per
  // group of entries: a group's appends go down in one write and its
  // records reach the read view together. Every entry is checked before
  // anything is written (errors as store_entry). A failure part way leaves
  // the entries before it stored and indexed. Returns each entry's offset.
  EngineResult<std::vector<uint64_t>> store_entries(std::span<const EntryWrite> entries);
  // As store_entry with the key-index type code given, always appended,
  // flags, compression and entry version 0.
  EngineResult<uint64_t> store_entry_typed(EntryType type, ByteView key, ByteView value,
                                           uint8_t kv_type);

  // The entry of `key`, or none when there is none (or only a deleted one,
  // for the first two). The value is as stored. A verified read also checks
  // the entry's hash (CorruptEntry on a mismatch). An index record outside
  // the log region fails with CorruptEntry. An entry that turns out to carry
  // another key (space reused) is none, with a warning.
  EngineResult<std::optional<StoredEntry>> get_entry(ByteView key);
  EngineResult<std::optional<StoredEntry>> get_entry_verified(ByteView key);
  EngineResult<std::optional<StoredEntry>> get_entry_including_deleted(ByteView key);
  EngineResult<std::optional<StoredEntry>> get_entry_verified_including_deleted(ByteView key);
  // get_entry without copying the entry out: it is read and decoded in
  // `buf`, grown as needed and never shrunk, so a buffer reused across reads
  // is neither reallocated nor cleared again. The view points into `buf` and
  // stays valid until `buf` is next changed, whatever the engine does then.
  EngineResult<std::optional<EntryView>> get_entry_view(ByteView key, Bytes& buf);
  // The data of a chunk entry (decompressed), through the verified reads.
  // InvalidInput "Hash {} is not a chunk entry" for another entry type.
  EngineResult<std::optional<Bytes>> read_chunk_verified(ByteView key);
  EngineResult<std::optional<Bytes>> read_chunk_including_deleted(ByteView key);

  // Whether a live entry exists / the index record carries the deleted
  // mark. No lock; a store in progress may not be seen yet.
  EngineResult<bool> has_entry(ByteView key);
  EngineResult<bool> is_entry_deleted(ByteView key);
  // Marks the live entry of `key` deleted; the mark reaches the file with
  // the next hot-tail or page write. NotFound "Entry not found for hash: {}"
  // without a live entry; DurabilityFailure when latched.
  EngineResult<void> mark_entry_deleted(ByteView key);
  // Every live entry of one key-index type code, in the index's order. An
  // entry that cannot be read is skipped with a warning.
  EngineResult<std::vector<KeyValue>> entries_by_type(uint8_t kv_type);
  // The head: the root directory's content key (H zero bytes while none).
  EngineResult<Bytes> head_hash();

  // Path-key cache: directory path -> directory key. Never fails.
  void cache_dir_key(std::string path, Bytes dir_key);
  std::optional<Bytes> cached_dir_key(std::string_view path);
  // Directory contents by content key (bounded, least recently used out).
  DirContentCache& dir_content_cache() { return dir_content_cache_; }
  // Decoded directory B-tree nodes by node hash and log offset (bounded).
  BTreeNodeCache& btree_node_cache() { return btree_node_cache_; }
  // For a moment of rest after a large piece of work: the key index lets go
  // of its page images, each read again from the file when next used
  // (engine_memory.cc). Nothing is written; skipped while a transaction, a
  // growth of the index or a latched failure leaves the pages in memory
  // possibly unlike the file's. Whether they went.
  bool drop_key_index_pages();

  // --- Batches, transactions and the head ------------------------------------

  // Appends every entry (always at the end of the log), then indexes them
  // all; returns their offsets in batch order. Nothing is synced. The
  // entries go down in one write: when it fails the end of the log stays
  // where it was and none is indexed. Errors as store_entry.
  EngineResult<std::vector<uint64_t>> flush_batch(std::vector<BatchEntry> batch);
  // Sets the head. Outside a transaction the header is written and synced
  // now; inside one it is staged and written by the outermost commit. A
  // failed header write latches the engine (DurabilityFailure).
  EngineResult<void> update_head(ByteView head);
  // flush_batch and update_head under one hold of the locks.
  EngineResult<std::vector<uint64_t>> flush_batch_and_update_head(std::vector<BatchEntry> batch,
                                                                  ByteView head);

  // The head lock alone. IoError "poisoned lock: another task failed inside"
  // when a holder failed inside.
  EngineResult<HeadGuard> lock_head();
  // The write lock and a transaction: takes the head lock (re-entrant on
  // this thread) and raises the transaction depth. Fails only when the head
  // lock is poisoned; a poisoned key-index mutex gives a guard whose commit
  // fails.
  EngineResult<TransactionGuard> begin_transaction();

  // --- Shutdown and the tick ---------------------------------------------------

  // Refuses new operations, waits up to the options' shutdown wait (else
  // FENNDB_SHUTDOWN_OPERATION_WAIT_SECS, 600 s) for running ones, then writes out the field-index
  // buffer, the key index pages, the hot tail and the header and syncs the log. Errors:
  // ShuttingDown when operations stay open (a later call waits 0 s);
  // DurabilityFailure with the first failure's text when a step failed (the
  // engine latches and writes nothing more). Any number of calls from any
  // threads: a call made while another one runs waits for it and returns
  // its result; after a success every call succeeds at once.
  EngineResult<void> shutdown();
  // One beat of the periodic flush: when recent index changes are unsaved
  // and the locks are free, syncs the log, writes the hot tail and (outside
  // a transaction) the header. Never fails; failures latch the engine.
  // Then compact_if_due (a failure there is a warning, the old file stays).
  void run_timer_tick();

  // --- Compaction while open ----------------------------------------------------

  // What one call of compact_if_due did.
  struct CompactionRun {
    bool compacted = false;
    uint64_t log_bytes_before = 0;
    uint64_t dead_bytes = 0;
    uint64_t file_bytes_after = 0;
    double seconds = 0;       // the whole run, live set included: the tree's writers
                              // wait that long (the head lock is held)
    double swap_seconds = 0;  // every read and write waits that long
  };
  // Rewrites the database into a new file with only its live entries when
  // the policy finds enough dead bytes, and goes on on that file: the same
  // engine, its handles, index and caches moved over. Holds the head lock
  // throughout (tree writes and transactions wait; reads go on in the old
  // file), and the writer lock only for the swap. A write outside the head
  // lock during the copy (a bare store_entry) makes it give up, leaving the
  // old file. The measurement behind the policy is redone only once the
  // log has grown by a sixteenth since the last one, and so is a try after
  // one that failed or gave up. Errors: ShuttingDown;
  // InvalidInput when called with the head lock held on this thread; the
  // copy's errors (the old file stays, whole). A failure after the new
  // file took the name latches the engine: the new file is whole and the
  // next open uses it.
  EngineResult<CompactionRun> compact_if_due();

  // --- State -------------------------------------------------------------------

  // A reference that keeps this engine alive, for readers and guards that
  // may outlive their caller's. While the engine is being released (its own
  // shutdown), one that does not own it.
  std::shared_ptr<StorageEngine> keep_alive();

  const std::filesystem::path& path() const { return path_; }
  uint16_t hash_algorithm() const { return hash_algorithm_; }
  size_t hash_len() const { return hash_length(hash_algorithm_); }
  // The current counter set.
  std::shared_ptr<EngineCounters> counters() const { return counters_.get(); }
  // The latch reason, or none while writable.
  std::optional<std::string> check_not_latched() { return latch_.reason(); }
  ActiveOperationsSnapshot active_operations() { return ops_.snapshot(); }
  // The largest key-index stage the index asked to grow to and that no
  // expansion has carried out yet (an online expansion failed).
  std::optional<KvStage> requested_expansion();

  // The field-index buffer and the mutex that guards it.
  PoisonMutex& index_buffer_mutex() { return index_buffer_mu_; }
  IndexBuffer& index_buffer() { return index_buffer_; }
  // The parsed index configurations, read once per open.
  IndexConfigCache& index_config_cache() { return index_config_cache_; }
  // A batch commit's index flush policy: 262,144 updates or 300 s, unless
  // a test set another.
  FlushPolicy batch_flush_policy() const { return batch_flush_policy_; }
  // REQUIRES: no batch commit runs.
  void TEST_set_batch_flush_policy(FlushPolicy policy) { batch_flush_policy_ = policy; }

  // The file tree's clock in ms since 1970 UTC (deletion and snapshot
  // times, the automatic snapshot's minute): the system clock unless a test
  // replaced it.
  int64_t now_ms() const;
  // When the last automatic snapshot started; 0 since open.
  std::atomic<int64_t>& last_auto_snapshot_ms() { return last_auto_snapshot_ms_; }

  // --- Entry places ------------------------------------------------------------

  // Where the live entry of `key` lies, from the key index alone (no log
  // read), and where the log then starts. Records of a key always go to the
  // end of the log and a growth of the KV block moves the log's start, so
  // within one engine two equal places of a key's entry are the same entry,
  // byte for byte. None without a live entry. Errors: ShuttingDown; the key
  // index's errors (a page that fails its check).
  struct EntryPlace {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint64_t log_start = 0;
    bool operator==(const EntryPlace&) const = default;
  };
  EngineResult<std::optional<EntryPlace>> live_entry_place(ByteView key);

  // --- Places of entries just stored ---------------------------------------------

  // Where the log starts now (none while it cannot be read), with the
  // number of compactions since the open in its top 16 bits: a compaction
  // moves every entry, and a place from before one must never equal one
  // after. An entry store_entries put at offset O is at EntryPlace{O,
  // entry_length(..), start} for as long as the start read before and
  // after it stays the same: only an expansion or a compaction moves the
  // log, and each changes the start.
  std::optional<uint64_t> log_start();
  uint32_t entry_length(size_t key_size, size_t value_size) const {
    return static_cast<uint32_t>(key_size + value_size + entry_header_length(hash_algorithm_));
  }

  // Every record of the key index, deleted ones too, voids included.
  // CorruptEntry when a page fails its check.
  EngineResult<std::vector<KvEntry>> index_records();

  // --- Test hooks ----------------------------------------------------------------
  PoisonMutex& TEST_key_index_mutex() { return kv_mu_; }
  PoisonSharedMutex& TEST_writer_lock() { return writer_mu_; }
  uint64_t TEST_persisted_hot_tail_offset();
  uint64_t TEST_writer_offset();
  uint32_t TEST_transaction_depth();
  size_t TEST_unsaved_hot_entries();
  // Replaces the file tree's clock. REQUIRES: no other thread uses the engine.
  void TEST_set_clock(std::function<int64_t()> now) { clock_ = std::move(now); }
  // Runs inside run_timer_tick between its hot-tail flush and its header
  // write, with no engine lock held.
  void TEST_set_tick_hook(std::function<void()> hook) { tick_hook_ = std::move(hook); }
  // Waits for the counter measurement begun by the open to end on its own:
  // until then its reads may hold the locks a tick only tries.
  void TEST_wait_for_counter_measurement() {
    if (counter_thread_.joinable()) counter_thread_.join();
  }

 private:
  friend class HeadGuard;
  friend class TransactionGuard;

  // What create and open hand to the constructor.
  struct Parts {
    std::filesystem::path path;
    EngineFileOpener opener;
    FileLock lock;
    AppendWriter writer;
    std::unique_ptr<DiskKVStore> kv;
    std::vector<Void> voids;  // the VoidMap's first content
    uint64_t persisted_hot_tail_offset = 0;
    // Of EngineOptions: the shutdown wait and the emergency spill's settings.
    std::optional<uint64_t> shutdown_wait_seconds;
    std::optional<std::filesystem::path> spill_dir;
    std::optional<uint64_t> wal_spill_max_bytes;
    CompactionPolicy compaction;
    FolderSyncer sync_folder;
  };

  explicit StorageEngine(Parts parts);

  // Compaction (engine_compact.cc). Log bytes from the start of the log to
  // the writer's position.
  uint64_t log_bytes();
  // Sets the dead-bytes counter from the live set; on the measurement's
  // thread, after the head lock is let go.
  void measure_dead_bytes(const std::atomic<bool>* stop);
  // The last step of a successful shutdown flush: compacts when the policy
  // finds enough dead bytes. Never fails the shutdown: a failure leaves the
  // old file, whole, with a warning. REQUIRES: the flush done, no other
  // operation running.
  void compact_at_shutdown();
  // Writes the live entries into `to`: rebuilt, checked, shut down, synced.
  EngineResult<void> write_compacted(const std::filesystem::path& to, const LiveSet& live);
  static void remove_compaction_leftovers(const std::filesystem::path& path);
  // A digest of every index record of the published view (voids aside):
  // the same records, the same digest, wherever they lie in the index.
  EngineResult<Bytes> index_digest();
  // The online swap's last step: the engine's writer, key index, voids and
  // caches on the file now at path_. REQUIRES: writer lock (exclusive) and
  // key-index mutex held.
  EngineResult<void> adopt_compacted_file();
  // The log start as places carry it (log_start()). REQUIRES: writer lock.
  uint64_t place_log_start() const;

  // Opens a handle through the options' opener.
  static EngineResult<std::unique_ptr<File>> open_handle(const EngineFileOpener& opener,
                                                         const std::filesystem::path& path,
                                                         const OpenOptions& options,
                                                         EngineFile role);
  // Puts a fresh counter set in place and measures it from the index, the
  // tree and the voids on a thread of its own, which holds the head lock
  // until it is done: no change of the tree (and so no counter update of
  // the tree's writers) comes between. Returns once that thread holds the
  // head lock; reads of the measured counters wait for the measurement and
  // for the damage mark it may write (persist_damage_mark), or until the
  // engine begins to close.
  // REQUIRES: no other thread uses the engine yet (create and open).
  void measure_counters();
  // The measurement's own work, on its thread; `holding` is set once it
  // holds the head lock.
  void run_counter_measurement(std::shared_ptr<EngineCounters> fresh,
                               std::promise<void>& holding);
  // Tells a running measurement to end early and lets every read of its
  // counters go on at once (with what it measured so far). Never waits.
  void stop_counter_measurement();
  // stop_counter_measurement, then waits for the thread. REQUIRES: no
  // engine lock held, and none held by another thread for good (the drop,
  // or an open before it returns).
  void join_counter_measurement();
  // Lets reads of the set being measured go on; once.
  void finish_counter_reads();
  // Marks the header for an index rebuild at the next open when the key
  // index found a damaged page, outside a transaction (whose commit marks
  // it). Gives up after about half a second of busy locks, or once the
  // engine closes. REQUIRES: the head lock, no other lock.
  void persist_damage_mark();
  void sync_voids_to_key_index();

  // Latches the engine and writes the emergency spill (first failure only).
  // REQUIRES: no engine lock held.
  EngineError latch_failure(std::string_view context, std::string_view error);
  EngineError latch_failure(std::string_view context, const EngineError& error) {
    return latch_failure(context, error.to_string());
  }
  // What the emergency spill copies of the engine, each under a tried lock.
  EmergencySpillSources spill_sources();

  // Entry operations' shared steps.
  enum class ReadKind : uint8_t { kLive, kLiveVerified, kAny, kAnyVerified };
  EngineResult<std::optional<StoredEntry>> read_entry(std::string_view label, ByteView key,
                                                      ReadKind kind);
  // The steps every entry read shares (guard, lookup under the writer lock,
  // region and key checks) around `read_at(place, verify)`, which reads the
  // entry a record names.
  template <typename Entry, typename ReadAt>
  EngineResult<std::optional<Entry>> read_entry_as(std::string_view label, ByteView key,
                                                   ReadKind kind, ReadAt&& read_at);
  // The place of `key`'s record as the view current under the writer lock
  // names it; `lock` holds that lock on return with a place (none: no
  // record).
  EngineResult<std::optional<KvPlace>> place_under_writer_lock(
      ByteView key, bool include_deleted, std::optional<PoisonSharedMutex::ReadGuard>& lock);
  // InvalidInput "key length {} does not match the hash length {}" for a key
  // that is not H bytes.
  EngineResult<void> check_key_length(ByteView key) const;
  // CorruptEntry (with a warning) unless the record lies in the log region.
  // REQUIRES: the writer lock held.
  EngineResult<void> check_log_region(std::string_view context, ByteView key,
                                      const KvPlace& record) const;
  // The write half of store_entry. REQUIRES: writer lock and key-index
  // mutex held.
  EngineResult<uint64_t> store_locked(EntryType type, ByteView key, ByteView value,
                                      EntryOptions options, uint8_t kv_type, bool reuse_voids);
  // Appends and indexes a batch. REQUIRES: writer lock and key-index mutex.
  // The checks of store_entry, in its order, before anything is written.
  EngineResult<void> check_entry_write(EntryType type, ByteView key, ByteView value) const;
  // One group of store_entries from entries[first]; returns where the
  // next group starts. REQUIRES: writer lock and key-index mutex held.
  EngineResult<size_t> store_group_locked(std::span<const EntryWrite> entries, size_t first,
                                          std::vector<uint64_t>& offsets);
  // Appends `group` in one write and indexes entry i under kv_types[i];
  // adds their offsets to `offsets`. REQUIRES: writer lock and key-index
  // mutex held.
  EngineResult<void> append_group_locked(std::span<const EntryWrite> group,
                                         std::span<const uint8_t> kv_types,
                                         std::vector<uint64_t>& offsets);
  EngineResult<std::vector<uint64_t>> append_batch_locked(std::vector<BatchEntry>& batch);
  // The header update of update_head at transaction depth `depth`: staged
  // inside a transaction, else written and synced. Returns the header
  // write's error. REQUIRES: writer lock held.
  EngineResult<void> write_head_locked(ByteView head, uint32_t depth);
  // Runs the online expansion the index asked for; a failure is logged and
  // recorded in requested_expansion(). REQUIRES: no writer lock or
  // key-index mutex held.
  void run_online_expansion(KvStage target);
  // expand_kv_block_online (engine_expand.cc): grows the KV block to
  // `target` while the database is open. DurabilityFailure when latched;
  // IoError for a poisoned lock; a failure once the file was changed latches
  // the engine (the next open finishes or redoes the growth).
  // REQUIRES: no writer lock or key-index mutex held.
  EngineResult<void> expand_kv_block_online(KvStage target);
  // The step of a growth spread over commits that the outermost commit
  // runs before its hot tail: the copy of the zone of a growth asked for
  // inside a transaction, or the switch of one whose copy an earlier commit
  // made durable. A failure once the file changed latches the engine.
  // REQUIRES: no writer lock or key-index mutex held; depth 0.
  EngineResult<void> run_growth_step_at_commit();

  // Recovery at open (engine_recovery.cc). Why the index must be rebuilt.
  struct DirtyCauses {
    bool hot_tail_missing = false;
    bool pages_failed = false;
    bool expanded = false;
    bool placed = false;  // the file had no valid KV block
    bool marked = false;  // the header's expansion_in_progress
    bool expected = false;  // a compaction's copy, indexed from its log on purpose
    bool any() const { return hot_tail_missing || pages_failed || expanded || placed || marked; }
  };
  // The dirty startup: rebuild_kv, the counters again, recover_voids.
  EngineResult<void> recover_dirty_index(const DirtyCauses& causes,
                                         const OpenProgressObserver& observer);
  // rebuild_kv: replaces the key index by one built from a scan of the log
  // to the end of the file, marking the header (expansion_in_progress)
  // before it overwrites any page and clearing the mark in its last header
  // write. Runs only inside open, before anyone else can reach the engine.
  // `unparsed` receives the stretches [from, to) the scan could not read as
  // entries: the void recovery must not free them. `indexed` receives every
  // record of the new index (tombstones too), sorted by key.
  EngineResult<void> rebuild_kv(const OpenProgressObserver& observer,
                                std::vector<std::pair<uint64_t, uint64_t>>& unparsed,
                                PackedKvRecords& indexed);
  // A handle whose drop must not write anything (an open that failed half
  // way): the shutdown of the destructor is skipped.
  void abandon() { shutdown_completed_.store(true); }

  // Writes the whole hot tail at the key index's hot_tail_offset, cuts the
  // file after it and syncs. REQUIRES: key-index mutex held.
  EngineResult<void> write_hot_tail_locked(
      DiskKVStore::TailSync sync = DiskKVStore::TailSync::kNow);

  // Transaction ends. release_transaction abandons the transaction: its
  // entries are overwritten by fillers, its index changes and staged head
  // put back.
  EngineResult<void> end_transaction();
  void release_transaction(bool depth_raised);
  // Notes an entry written at `offset` for the open transaction, if any.
  // REQUIRES: key-index mutex held.
  void note_written(uint64_t offset, uint32_t length) {
    if (!tx_frames_.empty()) tx_frames_.back().written.emplace_back(offset, length);
  }

  // Shutdown's steps. One attempt: the wait, then the flush sequence.
  EngineResult<void> shutdown_attempt();
  void record_shutdown_failure(std::optional<std::string>& first, std::string_view label,
                               std::string_view text);
  std::optional<std::string> run_shutdown_flush();
  // The tick's flush (run_timer_tick without the compaction).
  void flush_on_tick();

  // Constant after construction.
  const std::filesystem::path path_;
  const uint16_t hash_algorithm_;
  const EngineFileOpener opener_;
  const FileLock lock_file_;                         // held for the engine's life
  const std::shared_ptr<KvReadViewCell> read_view_;  // shared with kv_
  const std::optional<uint64_t> shutdown_wait_seconds_;
  const std::optional<std::filesystem::path> spill_dir_;
  const std::optional<uint64_t> wal_spill_max_bytes_;
  const CompactionPolicy compaction_;
  const FolderSyncer sync_folder_;

  ActiveOperations ops_;  // also the engine's identity for per-thread lists
  DurabilityLatch latch_;
  CountersCell counters_;
  // The dead bytes the last measurement found, and the log bytes then.
  struct DeadMeasure {
    uint64_t dead = 0;
    uint64_t log = 0;
  };
  std::optional<DeadMeasure> dead_measured_;  // guarded by counter_mu_
  // Compactions done while open: bumped under the writer lock and the
  // key-index mutex when the engine moves to the new file.
  std::atomic<uint64_t> file_generation_{0};
  // After an online compaction that failed or gave up: the log bytes below
  // which the next one does not try again.
  uint64_t compaction_retry_from_ = 0;  // guarded by counter_mu_
  std::thread counter_thread_;  // the measurement after open; joined at the drop
  std::atomic<bool> counter_stop_{false};
  std::mutex counter_mu_;                      // guards measuring_
  std::shared_ptr<EngineCounters> measuring_;  // the set whose reads wait, while they do

  PoisonMutex head_mu_;  // the head lock; guards no data of its own

  PoisonSharedMutex writer_mu_;
  AppendWriter writer_;                     // guarded by writer_mu_
  uint64_t persisted_hot_tail_offset_ = 0;  // guarded by writer_mu_

  PoisonMutex kv_mu_;
  std::unique_ptr<DiskKVStore> kv_;             // guarded by kv_mu_
  uint32_t transaction_depth_ = 0;              // guarded by kv_mu_
  // One per open transaction level: what an abandoned one puts back.
  struct TxFrame {
    std::vector<std::pair<uint64_t, uint32_t>> written;  // entries written meanwhile
    Bytes head;         // the head staged when it began
    KvStage stage = 0;  // a growth since moves the log: nothing can be put back
  };
  std::vector<TxFrame> tx_frames_;  // guarded by kv_mu_
  std::optional<KvStage> requested_expansion_;  // guarded by kv_mu_
  // A growth asked for inside a transaction waits for the outermost commit,
  // which copies its zone (staged_growth_); the next one switches the
  // layout. Changed with the writer lock held too.
  std::optional<KvStage> deferred_growth_;  // guarded by kv_mu_
  struct StagedGrowth {
    KvStage target = 0;
    GrowthPlan plan;
    std::shared_ptr<PrebuildJob> prebuilt;  // the new pages, laid out meanwhile
  };
  std::optional<StagedGrowth> staged_growth_;  // guarded by kv_mu_

  SharedVoidMap voids_;

  PoisonMutex index_buffer_mu_;
  IndexBuffer index_buffer_ = new_index_buffer();  // guarded by index_buffer_mu_
  IndexConfigCache index_config_cache_;
  FlushPolicy batch_flush_policy_ = kBatchFlushPolicy;  // set by tests only

  DirContentCache dir_content_cache_;
  BTreeNodeCache btree_node_cache_;

  PoisonSharedMutex dir_key_cache_mu_;
  std::map<std::string, Bytes, std::less<>> dir_key_cache_;  // guarded by dir_key_cache_mu_

  std::function<int64_t()> clock_;  // empty: the system clock; set by tests only

  std::function<void()> tick_hook_;  // tests only
  std::atomic<int64_t> last_auto_snapshot_ms_{0};

  std::atomic<bool> shutdown_requested_{false};
  std::atomic<bool> shutdown_flush_running_{false};
  std::atomic<bool> shutdown_completed_{false};
  // Calls that arrive while one attempt runs wait for it and take its result.
  std::mutex shutdown_call_mu_;
  std::condition_variable shutdown_call_cv_;
  bool shutdown_attempt_running_ = false;    // guarded by shutdown_call_mu_
  std::thread::id shutdown_attempt_thread_;  // guarded by shutdown_call_mu_
  uint64_t shutdown_attempts_ended_ = 0;     // guarded by shutdown_call_mu_
  EngineResult<void> last_shutdown_result_;  // guarded by shutdown_call_mu_

  // The workers of large reads (load-all, a rebuild's hash checks); their
  // threads (four at most) start when first needed. Last, so dropped
  // first: its workers only run parts of calls still waiting for them.
  WorkerPool workers_{4};
};

// "{path}.lock": the lock file beside a database.
std::filesystem::path lock_path_for(const std::filesystem::path& db_path);

// acquire_lock_file: opens (creating, never truncating) and locks the lock
// file, exclusively and without waiting. IoError "Failed to create lock file
// '{}': {}" when it cannot be opened; DatabaseLocked (shown as IO error)
// "Database '{}' is locked by another process. Only one process can open a
// database at a time." (the database path) when the lock is refused, by
// this process too.
EngineResult<FileLock> acquire_lock_file(const std::filesystem::path& lock_path);

// The shutdown wait from FENNDB_SHUTDOWN_OPERATION_WAIT_SECS: an unsigned
// decimal that fits in 64 bits with an optional leading "+"; anything else,
// or no variable, gives 600.
uint64_t shutdown_operation_wait_seconds();

}  // namespace fenndb::engine
