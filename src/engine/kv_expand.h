// Growing the KV block, and laying one down in a file that has none.
//
// The block starts at 512, right after the header slots, and the log follows
// it. A larger block covers the first bytes of the log, which must move. Only
// that growth zone moves: the bytes of [old_kv_end, boundary) are copied as
// they are to the end of the log, where every entry keeps its order and its
// offset grows by `shift`. The boundary is an entry start at or after the new
// block's end, taken from the entries a scan walked by their lengths or from
// the index records (checked against the entry header there), never from a
// search for magic bytes.
//
// Crash safety rests on two rules: nothing the current header's layout needs
// is overwritten before its copy is durable, and the layout switches in one
// write of the other header slot. Every header write syncs the file before
// its slot, so it also makes what was written before it durable. The online
// expansion, in order:
//
//   1. copy [old_kv_end, boundary) to dest >= max(log end, new_kv_end); fill
//      [log end, dest) with Void entries; hot tail at the new log end.
//      Only the old hot tail is overwritten: an open then rebuilds the
//      index from the log, copies included.
//   2. header, old layout: resize_target = t, expansion_in_progress = 1
//   3. Void entries over [new_kv_end, boundary), the rest of an entry that
//      straddles new_kv_end and is now copied
//   4. header, new layout: kv_block_length = B, stage t, resize_target 0,
//      hot_tail_offset = the new log end, expansion_in_progress still 1
//   5. the new pages built in memory from the index records, the whole
//      block written in one pass, then the hot tail; sync
//   6. header: expansion_in_progress = 0; inside a transaction the commit
//      writes it instead
//
// Inside a transaction the online expansion is spread over two commits, so
// that neither carries both the copy and the new block:
//
//   a. the outermost commit after the growth was asked for runs step 1
//      (the copy and its padding, no hot tail of its own) before it writes
//      its hot tail at the log's new end; its one sync makes the copy
//      durable before its header names a hot tail after it. In the old
//      layout the copies are entries no record names: an open, clean or
//      rebuilding, finds everything it found before (a rebuild sees
//      duplicates with the same timestamps).
//   b. until the switch nothing is written into [old_kv_end, boundary):
//      entries go to the log end, after the copy, and no free space is
//      reused; a transaction never spans the copy, so none is undone there.
//   c. the next outermost commit runs steps 2 to 5 before its own hot tail,
//      with the records the index holds then (only those still in the zone
//      move) and the log's end as it is then; its header clears the mark.
//      Its pages were laid out meanwhile on a thread from a snapshot taken
//      by the copy's commit (PrebuiltBlock); step 5 merges the records that
//      differ since (those of every page whose bytes changed, and the hot
//      buffer), and the store adopts the pages in memory right after step 2
//      so that readers follow the copies before step 3 overwrites the zone.
//      Nothing of this is written before its step: the order on disk is the
//      same as without it.
//
// An open that finds resize_target above the stage (a crash before 4) grows
// the block again from the old layout, whose log is whole: the copies past
// its old end are duplicates with the same timestamps, and a rebuild prefers
// the later offset. An open that finds expansion_in_progress set rebuilds the
// index from the log. The expansion at open (expand_kv_block) and the
// placement of a first block (place_kv_block) run steps 1 to 4 the same way,
// with a sync after the copy and the mark just before the first overwrite,
// zero the block before the switch, and leave steps 5 and 6 to the rebuild
// that the open then runs.
// Every header write goes through the append writer, so the writer's copy of
// the header is always the one on disk.
//
// Thread safety: none of its own; the caller holds the file exclusively (the
// open path before the engine exists, or the writer lock and the key-index
// mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/append_writer.h"
#include "engine/disk_kv_store.h"
#include "engine/engine_error.h"
#include "engine/index_records.h"
#include "engine/kv_stages.h"
#include "platform/file.h"

namespace fenndb::engine {

// Frozen with the file layout: the KV block starts after the header slots.
constexpr uint64_t kKvBlockStart = 512;

namespace metrics {
// Seconds one online growth of the KV block took, held locks included.
inline constexpr std::string_view kKvGrowthDurationSeconds = "fenndb_kv_growth_duration_seconds";
}  // namespace metrics

// One growth of the block at kKvBlockStart.
struct GrowthPlan {
  uint64_t old_kv_end = 0;  // where the log starts now
  uint64_t new_kv_end = 0;  // where it starts afterwards
  uint64_t log_end = 0;     // the end of its last entry
  uint64_t boundary = 0;    // [old_kv_end, boundary) moves
  uint64_t dest = 0;        // where its copy starts

  uint64_t copy_size() const { return boundary - old_kv_end; }
  uint64_t shift() const { return dest - old_kv_end; }
  uint64_t new_log_end() const { return dest + copy_size(); }
  // Whether an offset of the old layout moves.
  bool moves(uint64_t offset) const { return offset >= old_kv_end && offset < boundary; }
};

// Where the copy goes: at the log end, or at the new block's end when the
// log ends inside the new block, moved on where a filler would be too small
// for an entry (`min_entry` = 31 + H). REQUIRES: old_kv_end <= boundary <=
// log_end, old_kv_end < new_kv_end; boundary is log_end, new_kv_end, or at
// least min_entry past new_kv_end.
GrowthPlan plan_growth(uint64_t old_kv_end, uint64_t new_kv_end, uint64_t log_end,
                       uint64_t boundary, uint64_t min_entry);

// A region the growth fills so that every later scan walks over it.
struct Filler {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool overwrites = false;  // covers bytes of the current log (after the copy only)
  bool zeros = false;       // too small for an entry: zero bytes (inside the new block)
};
std::vector<Filler> growth_fillers(const GrowthPlan& p, uint64_t min_entry);

// Where an index record (or a scanned entry) lies.
struct LogSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The boundary from the index records: the first record offset at or after
// new_kv_end that no span crosses, that leaves no gap or one of at least
// `min_entry` bytes after new_kv_end, and where `starts_entry` confirms an
// entry; log_end when none qualifies or the log ends inside the new block.
uint64_t boundary_from_spans(std::vector<LogSpan> spans, uint64_t new_kv_end, uint64_t log_end,
                             uint64_t min_entry,
                             const std::function<bool(const LogSpan&)>& starts_entry);

// Copies `length` bytes from `from` to `to` in chunks of at most 64 MiB,
// front to back. REQUIRES: the ranges do not overlap, or to <= from.
EngineResult<void> copy_range(File& file, uint64_t from, uint64_t to, uint64_t length);
// Zero bytes over [offset, offset + length) in pieces of 64 KiB.
EngineResult<void> zero_range(File& file, uint64_t offset, uint64_t length);
// Void entries over [offset, offset + size), each at most 2 MiB.
// REQUIRES: size is 0 or at least the writer's header length.
EngineResult<void> write_void_run(AppendWriter& writer, uint64_t offset, uint64_t size);

// A handle of the database file for reading, opened for each scan.
using ScanFileOpener = std::function<EngineResult<std::unique_ptr<File>>()>;

// What a growth found in the log: its end and the boundary.
struct LogWalk {
  uint64_t log_end = 0;
  uint64_t boundary = 0;
};
// Walks the log of [log_start, end of file) with the full scan (every hash
// checked) and picks the boundary among the entries it yields.
EngineResult<LogWalk> walk_log(const ScanFileOpener& open_scan_file, uint64_t log_start,
                               uint64_t new_kv_end, uint64_t min_entry);

// Copies the growth zone, writes the fillers (the ones that overwrite only
// once the copy is durable) and an empty hot tail at the new log end, and
// cuts the file after it. `before_overwrite` runs between the two (the
// expansion at open writes its marker header there).
// The two halves of it, with no sync: the copy (with the fillers that
// overwrite nothing and the hot tail), and the fillers that overwrite.
EngineResult<void> copy_growth_zone(AppendWriter& writer, const GrowthPlan& p);
// The copy and the fillers that overwrite nothing, without the hot tail and
// the cut: the commit that carries it writes its own hot tail after it.
EngineResult<void> copy_zone_and_padding(AppendWriter& writer, const GrowthPlan& p);
EngineResult<void> overwrite_growth_zone(AppendWriter& writer, const GrowthPlan& p);
EngineResult<void> relocate_growth_zone(
    AppendWriter& writer, const GrowthPlan& p,
    const std::function<EngineResult<void>()>& before_overwrite);

struct ExpandResult {
  uint64_t new_length = 0;
  KvStage new_stage = 0;
  uint64_t delta = 0;  // how much the block grew
  bool operator==(const ExpandResult&) const = default;
};

// expand_kv_block: grows the KV block of a closed database to `target` at
// open, before anything else reads it. Returns (B, target, B -
// kv_block_length); with a block already B bytes or longer, logs "KV block
// already large enough" and changes nothing. Afterwards the header names the
// new layout with expansion_in_progress set, every page is zero and the hot
// tail empty: the caller rebuilds the index from the log. The log is found
// by a walk to the end of the file, so entries appended after the last
// header write move too. Errors: file errors; CorruptEntry when the block
// does not start at 512. A failure leaves a file that the next open
// recovers.
EngineResult<ExpandResult> expand_kv_block(AppendWriter& writer, KvStage target,
                                           const ScanFileOpener& open_scan_file);
// The same on the file at `path`, opened for the call.
EngineResult<ExpandResult> expand_kv_block(const std::filesystem::path& path, KvStage target);

// The KV block a file without a valid one gets at open: at 512, in the
// region the header reserves when that is exactly a stage's size, else in a
// stage-0 block (or the smallest stage that covers the reserved region)
// grown over the log as above. Afterwards the header names the block with
// expansion_in_progress set and hot_tail_offset at the log's end; the caller
// rebuilds the index from the log. Returns the stage.
EngineResult<KvStage> place_kv_block(AppendWriter& writer, const ScanFileOpener& open_scan_file);

// The voids of the old layout in the new one: a void inside the growth zone
// moves by shift, one between the boundary and the old log's end stays, and
// any other (across the boundary, below the log, past its end) is dropped,
// with one warning for all.
std::vector<Void> adjust_voids_for_growth(const std::vector<Void>& voids, const GrowthPlan& p);

// finalize_block_expansion: step 5 of the online expansion. Moves `store` to
// stage `target` with `entries` (offsets in the growth zone shifted) placed
// into pages built in memory, writes the whole block in one pass, then the
// hot tail at `log_end` (the log's end now, at or after the copy's) with
// `voids` pending (one sync for both), and
// publishes a view of the new pages. REQUIRES: the key-index mutex held; the header already
// names the new layout. On failure the store may describe the new stage
// while its pages are incomplete; the header's expansion_in_progress makes
// the next open rebuild them.
EngineResult<void> finalize_block_expansion(DiskKVStore& store, KvStage target, const GrowthPlan& p,
                                            uint64_t log_end, std::vector<KvEntry> entries,
                                            std::vector<Void> voids);

// The pages of a grown block laid out ahead of the switch, from the records
// of a snapshot: built on a thread of its own while commits go on, then
// brought up to date with what changed since (merge) and written by the
// switch (finalize_prebuilt_expansion).
struct PrebuiltBlock {
  KvStage stage = 0;
  size_t hash_len = 0;
  std::vector<std::vector<KvEntry>> slots;  // per bucket of `stage`
  std::vector<KvPageBuffer> pages;          // encoded slots, null for an empty page
  std::vector<KvEntry> overflow;            // records their full page refused
  uint64_t keys = 0;                        // records in all, one per key

  // Puts `changed` (later ones winning) in as the records of their keys,
  // re-encoding only the pages they touch.
  void merge(std::span<const KvEntry> changed);
};
// `records` (one per key, offsets of the old layout) laid out at `stage`,
// the offsets that `p` moves shifted. Pure: runs on any thread.
PrebuiltBlock prebuild_block(KvStage stage, size_t hash_len, const GrowthPlan& p,
                             std::span<const KvEntry> records);

// A prebuild running on its own thread; get() waits for it (once).
struct PrebuildJob {
  DiskKVStore::PageSnapshot snapshot;  // what it was built from
  std::future<PrebuiltBlock> block;
};
// Starts prebuild_block over `snapshot`'s records on a thread of its own.
std::shared_ptr<PrebuildJob> start_prebuild(KvStage stage, size_t hash_len, const GrowthPlan& p,
                                            DiskKVStore::PageSnapshot snapshot);

// finalize_block_expansion for a store that adopted pages laid out already
// (adopt_block_pages): the block written in one pass, then the same steps.
EngineResult<void> finalize_prebuilt_expansion(DiskKVStore& store, uint64_t log_end,
                                               std::vector<Void> voids);

}  // namespace fenndb::engine
