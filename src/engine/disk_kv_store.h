// DiskKVStore: the key index of one open database. For an entry key it
// answers where the entry lies in the log (offset, length) and what it is
// (type_flags), and it records every new or deleted entry.
//
// A record travels: insert into the in-memory hot buffer; the hot tail (one
// block at the end of the log, rewritten whole) makes the hot buffer durable
// cheaply; once the hot buffer holds 512 records they are merged into their
// bucket pages in the KV block. A bucket page holds 32 slots; records that
// find their page full stay in the hot buffer and the hot tail, and the store
// asks for a larger KV block (pending_expansion) that the engine carries out.
//
//   kv_block_offset            bucket pages, P bytes each, bucket b at
//                              kv_block_offset + b * P
//   kv_block_offset + length   the log (wal_start) ...
//   hot_tail_offset            ... and the hot tail after its last entry
//
// Readers never wait for writers: after every change the store publishes an
// immutable KvReadView into a KvReadViewCell shared with the engine, and
// lookups (kv_read_view.h) search the view they loaded without any lock.
//
// Thread safety: every method requires the caller to hold the engine's
// key-index mutex (third in the engine's lock order: head lock, writer lock,
// key-index mutex, VoidMap lock); the store takes no lock of its own. The
// store writes through its own read-write handle of the database file; the
// hot tail is never read while the database is open.
//
// Failures: file errors become UnexpectedEof (an unexpected end of file) or
// IoError. A failed write leaves the hot buffer holding every record it held,
// so a later write produces the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/hot_tail.h"
#include "engine/index_records.h"
#include "engine/kv_read_view.h"
#include "engine/kv_stages.h"
#include "engine/packed_records.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

class WorkerPool;

// The 512th unsaved insert outside a transaction writes the hot tail; a hot
// buffer of 512 records is flushed into the pages.
constexpr size_t kHotTailWriteThreshold = 512;
constexpr size_t kHotBufferFlushThreshold = 512;
// The most insert_many's flush threshold inside a transaction grows to.
constexpr size_t kBatchHotBufferFlushThreshold = 32768;
// A page write at least this long (a flush's run, a rebuild's window) has
// its writeback started at once, so that the sync after it waits for less.
constexpr size_t kKvWritebackBytes = size_t{256} << 10;

// Where a store's KV block lies and how big it is.
struct KvStoreLayout {
  uint16_t hash_algorithm = 1;  // 1 to 5; gives H and the page size P
  uint64_t kv_block_offset = 0;
  uint64_t hot_tail_offset = 0;  // the end of the log, where hot tails go
  unsigned stage = 0;            // taken as at most 9
  // An open reads no page up front: each is read and checked when first
  // used (see KvPageSource). Taken only when the hot tail has no voids:
  // slots that point into a void are marked while the open reads every page.
  bool lazy_pages = false;
};

class DiskKVStore {
 public:
  // Opens the KV block of an existing file. `hot_tail` holds the records and
  // voids read back from the hot tail (voids already checked against the log
  // region); `kv_block_version` is the header's byte at offset 47.
  //
  // Errors: InvalidEntryVersion when kv_block_version is not 1 (nothing is
  // read); IoError or UnexpectedEof when a page cannot be read whole. A page
  // that reads but fails its check does not fail the open: it is logged and
  // needs_dirty_startup() is set, after which the engine rebuilds the index
  // from the log. With layout.lazy_pages (and no voids) nothing is read
  // here: a page that fails its check when first used makes lookups in its
  // bucket fail (kv_find) and sets needs_dirty_startup(), so the next header
  // the engine writes asks the next open to rebuild the index. Slots that point into a hot-tail void are stale: their
  // records enter the hot buffer as tombstones.
  static EngineResult<std::unique_ptr<DiskKVStore>> open(std::unique_ptr<File> file,
                                                         const KvStoreLayout& layout,
                                                         HotTail hot_tail,
                                                         uint8_t kv_block_version);
  // Writes an empty KV block (bucket_count zero pages from kv_block_offset,
  // then a sync) and returns an empty store. The block bytes after the last
  // page are not written. On failure the handle is closed.
  static EngineResult<std::unique_ptr<DiskKVStore>> create(std::unique_ptr<File> file,
                                                           const KvStoreLayout& layout);

  // What a block laid out whole does with a page the file already holds
  // with the same records (a sound page, in whatever slot order): kWrite
  // writes every page; kKeep reads the old block first and leaves such a
  // page as it is, so that a rebuild over a block that was mostly right
  // writes (and later syncs) only the pages that change.
  enum class SamePages : uint8_t { kWrite, kKeep };

  // For a rebuild: a store whose block holds `entries` (one per key), laid
  // out as rewrite_at_stage does at the layout's stage and written without
  // a sync: the hot tail written next carries the sync. Records a full page
  // refuses stay in the hot buffer. Publishes into the store's own cell
  // only. With SamePages::kKeep a page whose old bytes pass their check and
  // hold exactly its records is not written (a block that cannot be read
  // back whole is written whole). No page is kept in memory: each is read
  // from the file and checked when first used, as after a lazy open. The
  // pages of each window are encoded on the caller and whichever of
  // `workers` are free (none: on the caller alone); the writes stay on the
  // caller, in offset order.
  static EngineResult<std::unique_ptr<DiskKVStore>> create_with_entries(
      std::unique_ptr<File> file, const KvStoreLayout& layout, std::span<const KvEntry> entries,
      SamePages same = SamePages::kWrite, WorkerPool* workers = nullptr);
  // The same from records whose keys lie in one buffer (a rebuild's).
  static EngineResult<std::unique_ptr<DiskKVStore>> create_with_records(
      std::unique_ptr<File> file, const KvStoreLayout& layout, const PackedKvRecords& records,
      SamePages same, WorkerPool* workers);

  // Flushes a non-empty hot buffer (flush()); a failure is only logged.
  ~DiskKVStore();
  DiskKVStore(const DiskKVStore&) = delete;
  DiskKVStore& operator=(const DiskKVStore&) = delete;

  // --- Records -------------------------------------------------------------

  // kv_insert: puts `entry` into the hot buffer (replacing the record of its
  // key, live or tombstone; entry_count grows only for a new key). The 512th
  // unsaved insert writes the hot tail first; a hot buffer of 512 records is
  // flushed into the pages, else the view is published. Returns the error of
  // the hot-tail write or of the flush; the record stays in the hot buffer
  // (a failed hot-tail write also leaves the view unpublished).
  EngineResult<void> insert(const KvEntry& entry);
  // insert() for each of `entries` in order, with one view published at the
  // end (a flush on the way publishes its own). Inside a transaction the hot
  // buffer is flushed at an eighth of the block's slots, between 512 and
  // kBatchHotBufferFlushThreshold records. Once a flush has asked for
  // a larger block the rest only join the hot buffer: the engine grows the
  // block right after, and each further flush would rewrite the same full
  // pages again. Errors as insert(); the records before the failing one
  // stay in the hot buffer.
  EngineResult<void> insert_many(std::span<const KvEntry> entries);
  // The same from records whose keys lie in the caller's buffers.
  EngineResult<void> insert_many(std::span<const KvRecordRef> records);
  // kv_mark_deleted: replaces the live record of `key` by a tombstone whose
  // upper four flag bits are those of `flags` (the engine passes 0x20) and
  // whose type code stays. False when the key has no live record. The mark
  // counts as an unsaved change, so the next flush_hot_buffer writes it.
  bool mark_deleted(ByteView key, uint8_t flags);
  // The live record of `key`: the hot buffer first, else its page read afresh
  // from the file. Any read or decode failure gives none.
  std::optional<KvEntry> find_live_entry(ByteView key);
  // Whether the published view holds a record of `key` (tombstones too).
  bool read_view_contains(ByteView key) const;

  // buffer_kv_entry: puts `entry` into the hot buffer (entry_count grows for a
  // key new to the hot buffer); writes and publishes nothing.
  void buffer_kv_entry(const KvEntry& entry);
  // Empties the hot buffer; nothing else changes.
  void clear_hot_buffer() { hot_.clear(); }

  // --- Hot tail ------------------------------------------------------------

  // Drops the pending voids that fail the log-region rule against
  // [wal_start, hot_tail_offset), with one warning naming `context`.
  void filter_pending_voids(std::string_view context);
  // Whether a hot-tail write ends with its own sync, or leaves it to a
  // caller that syncs the file right after (a commit: one sync carries its
  // log entries and its hot tail, before the header names them). Nothing
  // may name an unsynced hot tail. kNow also syncs first when pages were
  // written unsynced (a flush inside a transaction): a hot tail without their records
  // may go over the one a durable header names only once they are durable.
  // kSyncFirst syncs before the write whatever was written: for a block
  // that goes over the one a durable header names, which must not reach
  // the disk ahead of any entry or page it names or leaves out.
  // kByCaller: the caller knows the block lands where no durable header
  // points (past the log its last header named).
  enum class TailSync : uint8_t { kNow, kSyncFirst, kByCaller };
  // Writes the hot tail (every hot-buffer record and the pending voids) at
  // hot_tail_offset, cuts the file after it and syncs, but only when there
  // are unsaved changes; on success there are none.
  EngineResult<void> flush_hot_buffer(TailSync sync = TailSync::kNow);
  // The same write whatever is unsaved; the unsaved count stays.
  EngineResult<void> force_hot_tail_flush(TailSync sync = TailSync::kNow);
  // Replaces the pending voids and filters them; writes nothing.
  void set_pending_voids(std::vector<Void> voids);
  // What an emergency spill saves: the hot-buffer records and the pending
  // voids (filtered first). Writes nothing.
  HotTail emergency_hot_tail_spill();

  // --- Pages ---------------------------------------------------------------

  // Merges every hot-buffer record into its bucket page, syncs, and writes
  // the hot tail. Records that find their page full stay in the hot buffer
  // and the hot tail, and resize() records a pending expansion; at the last
  // stage the flush fails with resize()'s error instead. A page that fails
  // its check is rewritten from the store's in-memory copy when that copy is
  // sound; otherwise it is left as it is on disk (so the next open rebuilds
  // the index from the log), its bucket's records stay in the hot buffer and
  // needs_dirty_startup() is set. Records the duration of every flush that
  // wrote pages in metrics::kKvFlushDurationSeconds.
  EngineResult<void> flush();
  // For a moment of rest: lets go of the images of every page, each read
  // again from the file when next used, as after a lazy open (the file
  // holds them as they are: pages_current_). Older views keep theirs while
  // they live. Not done, and false returned, when the pages in memory may
  // differ from the file's or are about to change whole: inside a
  // transaction, with a pending expansion, or after damage was seen.
  bool drop_page_images();
  // The file was synced through another handle (the commit's sync): the
  // pages written before it are durable.
  void note_file_synced() { pages_unsynced_ = false; }
  // Records the next stage as the pending expansion; the KV block, the stage
  // and the header are not touched. At stage 9: IoError "KV store at maximum
  // stage — cannot resize further".
  EngineResult<void> resize();
  // The page merge of flush() alone: no resize, no hot tail, no view and no
  // duration; records that do not fit stay in the hot buffer.
  EngineResult<void> flush_to_pages();
  // Every record of the index, one per key: page slots, overridden by the hot
  // buffer. A page read error is returned; a page that fails its check is
  // taken from the in-memory copy, or else skipped with a warning and
  // needs_dirty_startup() set.
  EngineResult<std::vector<KvEntry>> read_all_entries();
  // Inserts into the hot buffer, writing pages (flush_to_pages) whenever it
  // holds 512 records. Never fails: a failed page write is logged and its
  // records stay in the hot buffer. Publishes nothing.
  void bulk_insert(std::span<const KvEntry> entries);
  // For the block expansion: moves the store to `stage` (as set_stage) with
  // `entries` (one per key) placed into its pages in memory, and writes the
  // whole block from kv_block_offset in one sequential pass (pages and the
  // zero bytes between and after them), without a sync. Records a full page
  // refuses stay in the hot buffer as unsaved changes; entry_count becomes
  // the number of entries. Publishes nothing. A failed write leaves the
  // store at the new stage with pages the file may not hold.
  EngineResult<void> rewrite_at_stage(unsigned stage, std::span<const KvEntry> entries);

  // For a growth spread over commits (kv_grow_pages.cc). The pages of the
  // block as the file holds them, read in one pass, and every record of the
  // index (page slots, the hot buffer's winning), as read_all_entries.
  struct PageSnapshot {
    unsigned stage = 0;
    Bytes pages;                   // bucket_count pages, as on disk
    std::vector<KvEntry> entries;  // one per key
  };
  EngineResult<PageSnapshot> snapshot_pages();
  // The records that may differ from those of `before` (a snapshot of this
  // stage): the slots of every page whose bytes changed that its old bytes
  // do not hold as they are, then the hot buffer. Pages the block expansion
  // writes over next are kept for older views, as read_all_entries does.
  // Returns none when the stage changed since (the caller takes every record).
  EngineResult<std::optional<std::vector<KvEntry>>> entries_changed_since(
      const PageSnapshot& before);
  // rewrite_at_stage in two halves, with the pages laid out already. The
  // first moves the store to `stage` with `pages` (one per bucket, null for
  // an empty page), `overflow` (records their full page refused, one per
  // key, kept as unsaved) and `entry_count` keys, in memory only: a view
  // published then finds every record in the new layout. The second writes
  // the whole block from kv_block_offset in one pass, without a sync.
  EngineResult<void> adopt_block_pages(unsigned stage, std::vector<KvPageBuffer> pages,
                                       std::span<const KvEntry> overflow, uint64_t entry_count);
  EngineResult<void> write_block_pages();

  // --- Undo of a transaction ------------------------------------------------
  //
  // While a frame is open, the first change of each key (insert or mark)
  // remembers the record the key had before it (a tombstone too, or none).
  // Frames nest like transactions.

  void push_undo_frame() {
    if (undo_.empty()) tail_retired_ = false;
    undo_.emplace_back();
  }
  // The transaction committed: its frame joins the one below (whose older
  // records win), or is dropped when it is the outermost.
  void commit_undo_frame();
  // The transaction was abandoned: every key of the top frame gets its
  // earlier record back (a key that had none is left as a tombstone), the
  // changes count as unsaved, the view is published and the frame dropped.
  void rollback_undo_frame();
  size_t undo_depth() const { return undo_.size(); }

  // --- Read views ----------------------------------------------------------

  // Publishes a view of the current hot buffer and pages.
  void publish_read_view();
  // The same after hot_ took `entry` and nothing else since the view that
  // was current when hot_ had the stamp `before`: the new view shares that
  // view's copy of the hot buffer and adds the records changed since.
  void publish_change(const KvEntry& entry, uint64_t before);
  // The same for `entries`, the only changes since; a whole copy once the
  // records changed since it would pass `limit`.
  template <class Record>
  void publish_changes(std::span<const Record> entries, uint64_t before, size_t limit);
  // Re-reads every page from the file and publishes. A page that cannot be
  // read keeps the copy the store last read or wrote.
  void reload_read_view();
  // Publishes into `cell` (the engine's) from now on, and reloads.
  void adopt_read_view_cell(std::shared_ptr<KvReadViewCell> cell);
  // Publishes into `cell` from now on, without reading anything again.
  void publish_into(std::shared_ptr<KvReadViewCell> cell);
  const std::shared_ptr<KvReadViewCell>& read_view_cell() const { return cell_; }
  std::shared_ptr<const KvReadView> read_view() const { return cell_->load(); }

  // --- State the engine reads and sets --------------------------------------

  uint64_t hot_tail_offset() const { return hot_tail_offset_; }
  void set_hot_tail_offset(uint64_t offset) { hot_tail_offset_ = offset; }
  // Keys the index holds, tombstones included; the header records it.
  // After a lazy open the first call counts the slots of every page.
  uint64_t entry_count() const;
  void set_entry_count(uint64_t n);
  std::optional<KvStage> pending_expansion() const { return pending_expansion_; }
  // Reads and clears it; the writing operations then run the expansion.
  std::optional<KvStage> take_pending_expansion();
  bool needs_dirty_startup() const {
    return needs_dirty_startup_ || (source_ && source_->damage_seen());
  }

  KvStage stage() const { return stage_; }
  uint64_t kv_block_offset() const { return kv_block_offset_; }
  uint64_t kv_block_length() const { return kv_block_length_; }
  uint64_t bucket_count() const { return bucket_count_; }
  uint16_t hash_algorithm() const { return hash_algorithm_; }
  size_t page_size() const { return page_size_; }
  // kv_block_offset + kv_block_length, saturating.
  uint64_t wal_start() const;

  const KvHotBuffer& hot_buffer() const { return hot_; }
  size_t unsaved_hot_entry_count() const { return unsaved_; }
  const std::vector<Void>& pending_voids() const { return pending_voids_; }

  // For the block expansion: moves the store to `stage` (taken as at most
  // 9): block length, bucket count, and all pages empty in memory. Writes and
  // publishes nothing.
  void set_stage(unsigned stage);
  // The store's own handle, for the block expansion's writes.
  File& file() { return *file_; }

 private:
  // What one page merge did.
  struct PageWrite {
    std::vector<KvEntry> overflow;  // records their full page refused
    std::vector<uint64_t> kept;     // buckets left on disk untouched
    size_t modified = 0;            // pages written
  };

  DiskKVStore(std::unique_ptr<File> file, const KvStoreLayout& layout);
  // Where the pages are once a block is laid out: kept in memory, or read
  // from the file when first used (a lazy open's source over the new block).
  enum class PagesAfter : uint8_t { kInMemory, kFromFile };
  // rewrite_at_stage (kInMemory), and create_with_entries (kFromFile) with
  // SamePages::kKeep's reuse of the pages on disk (kv_block_layout.cc). After
  // a failed write kInMemory holds the pages as laid out; a kFromFile store
  // is only fit to be dropped.
  template <class Records>
  EngineResult<void> lay_out_records(unsigned stage, const Records& records, SamePages same,
                                     PagesAfter after, WorkerPool* workers);
  static std::unique_ptr<DiskKVStore> open_lazily(std::unique_ptr<DiskKVStore> s,
                                                  HotTail& hot_tail);

  uint64_t page_offset(uint64_t bucket) const { return kv_block_offset_ + bucket * page_size_; }
  // Whether the index holds a record of `key` (tombstones too), from the hot
  // buffer and the pages as the store last read or wrote them.
  bool contains_raw(ByteView key) const;
  void mark_stale_slots(const std::vector<Void>& voids);
  EngineResult<void> write_hot_tail_now(std::string_view context,
                                        TailSync sync = TailSync::kNow);
  // After a hot tail ending at `end`: the file ends there too, synced unless
  // the caller syncs.
  EngineResult<void> end_file_at(uint64_t end, TailSync sync = TailSync::kNow);
  // Before a flush's first page write: the hot tail at hot_tail_offset_
  // made unreadable, then a sync. A crash from here until a new hot tail is
  // written rebuilds the index at the next open instead of trusting pages
  // a power cut may have torn.
  EngineResult<void> retire_hot_tail();
  // Whether the page merge ends with a sync of its own.
  enum class PageSync : uint8_t { kNow, kByCaller };
  EngineResult<PageWrite> write_pages(PageSync sync);
  // Whether pages [from, to) are all in memory and passed their check.
  bool held_sound(uint64_t from, uint64_t to) const;
  // The slots to merge into: the page on disk, else the in-memory copy.
  // None when neither passes its check.
  std::optional<std::vector<KvEntry>> mergeable_slots(uint64_t bucket, ByteView on_disk);
  // Merges the hot-buffer records `records` (in order) into `base`, a page
  // that passed its check with `count` slots, writing the merged page into
  // `out` (P bytes): exactly encode_page of decode_page(base) after
  // page_upsert of each record. Records the full page refuses go to
  // `overflow`. Returns the merged page's slot count.
  size_t merge_page(ByteView base, size_t count, std::span<const uint32_t> records,
                    std::span<uint8_t> out, std::vector<KvEntry>& overflow) const;
  // After a page merge: the hot buffer keeps only the records of the kept
  // buckets and the overflow.
  void retain_unwritten(const PageWrite& w);
  template <class Record>
  EngineResult<void> insert_many_of(std::span<const Record> records);
  // Notes `key`'s current record in the open undo frame, once per frame.
  void remember_for_undo(ByteView key);
  // Where `key`'s record lies (a tombstone too): the hot buffer, else the
  // pages as last read or written; none also when its page is damaged.
  std::optional<KvPlace> lookup_place_raw(ByteView key) const;
  // Asks for the memory of `key`'s page in the store's pages, for a lookup
  // a few records later; reads nothing from the file.
  void fetch_page_ahead(ByteView key) const;

  // Constant after construction. Shared with the page source, whose
  // readers only read through it.
  const std::shared_ptr<File> file_;
  const uint16_t hash_algorithm_;
  const size_t hash_len_;
  const size_t page_size_;
  const uint64_t kv_block_offset_;

  std::shared_ptr<KvReadViewCell> cell_;
  KvStage stage_ = 0;
  uint64_t kv_block_length_ = 0;
  uint64_t bucket_count_ = 0;
  uint64_t hot_tail_offset_ = 0;
  mutable uint64_t entry_count_ = 0;
  // After a lazy open: the pages as opened, whose slots entry_count_ does
  // not hold yet; null once counted.
  mutable std::shared_ptr<const KvPageList> uncounted_pages_;
  // The pages a lazy open did not read; kept for its damage mark.
  std::shared_ptr<KvPageSource> source_;
  bool needs_dirty_startup_ = false;
  std::optional<KvStage> pending_expansion_;
  KvHotBuffer hot_;
  size_t unsaved_ = 0;  // changes since the hot tail was last written
  std::vector<KvUndoFrame> undo_;
  std::vector<Void> pending_voids_;
  // Every page as last read from or written to the file (or, after a lazy
  // open, not read yet), one per bucket; views share it. A change copies
  // the list's chunk index and the chunks it touches.
  std::shared_ptr<const KvPageList> pages_;
  // Whether pages were written since the store last synced the file.
  bool pages_unsynced_ = false;
  // Inside a transaction: whether the hot tail at hot_tail_offset_ is
  // unreadable on disk and the transaction's entries so far synced
  // (retire_hot_tail), so that its next page flush needs neither. Cleared
  // when the outermost frame opens and whenever a hot tail is written.
  bool tail_retired_ = false;
  // Whether pages_ is known to hold what the file holds (it was read whole,
  // or the store itself wrote every page since): a flush then merges into
  // it without reading the pages back. False after set_stage, whose empty
  // pages the file may not hold yet.
  bool pages_current_ = false;
  // The hot buffer as the current view holds it: a shared whole copy and
  // the records changed since (view_delta_), and hot_'s stamp then.
  std::shared_ptr<const KvHotBuffer> view_base_;
  KvHotBuffer view_delta_;
  uint64_t published_stamp_ = 0;
  bool published_ = false;
};

}  // namespace fenndb::engine
