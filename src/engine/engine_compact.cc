// Compaction, at shutdown or while open: the live entries are copied into a
// new file beside the database, which then replaces it.
//
//   due? the dead bytes the counters measured, plus what was appended since,
//     pass both thresholds -> the live set (live_set.h), exact now that no
//     writer runs -> due?
//   new file "<path>.compact": the live entries, bytes unchanged, in
//     timestamp order, behind a zeroed KV block of the old stage; sync; a
//     header that marks the index for a rebuild and commits every copied
//     timestamp
//   open it (the ordinary rebuild from the log), put the deleted marks back,
//     check every copied record and the head against the old index, shut it
//     down (pages, hot tail, header, sync)
//   rename the new file over the old one -> sync the folder
//
// The old file is shut down whole before any of this. A crash before the
// rename leaves it under the name (and the new one, which the next open
// removes); after it, the new one, which is whole and synced. The new file
// uses no format feature the old one did not: it is laid down and indexed
// by the same code that recovers any file.
//
// While open (compact_if_due) the old file is not shut down: the head lock
// is held from the live set to the end, so no tree write or transaction
// comes between, and the copy reads the old log through the engine. At the
// end, under the writer lock and the key-index mutex, a digest of the index
// and the end of the log must be as they were (else it gives up), the
// rename and the folder sync follow, and the engine's writer, key index,
// voids and caches are opened anew on the file now under the name. From the
// rename on nothing is written to the old file: a failure there latches.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "engine/engine_logs.h"
#include "engine/hot_tail.h"
#include "engine/kv_read_view.h"
#include "engine/kv_stages.h"
#include "engine/live_set.h"
#include "engine/log_entry.h"
#include "engine/log_region.h"
#include "engine/storage_engine.h"
#include "platform/blake3.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// One entry to copy: where it lies and when it was written.
struct CopyItem {
  int64_t timestamp = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  size_t record = 0;  // in the record list
};

struct OldRecord {
  Bytes key;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t type_flags = 0;
};

constexpr size_t kCopyBufferBytes = size_t{4} << 20;

EngineError compaction_error(std::string_view what) {
  return EngineError::corrupt_entry(0, fmt::format("compaction: {}", what));
}

EngineResult<void> sync_folder_for_compaction(const FolderSyncer& sync_folder,
                                              const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto r = sync_folder ? sync_folder(folder) : sync_directory(folder);
  if (!r.ok()) return EngineError::io(std::move(r).error());
  return {};
}

}  // namespace

std::filesystem::path StorageEngine::compaction_path_for(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".compact";
  return p;
}

void StorageEngine::remove_compaction_leftovers(const std::filesystem::path& path) {
  const std::filesystem::path tmp = compaction_path_for(path);
  std::error_code ec;
  if (std::filesystem::remove(tmp, ec)) {
    engine_log()->warn("Removed an unfinished compacted copy path={}", tmp.string());
  }
  std::filesystem::remove(lock_path_for(tmp), ec);
}

EngineResult<std::vector<KvEntry>> StorageEngine::index_records() {
  std::vector<KvEntry> out;
  auto view = read_view_->load();
  const bool whole = for_each_record(*view, [&](const KvRecordRef& r) {
    out.push_back(KvEntry{Bytes(r.key.begin(), r.key.end()), r.offset, r.length, r.type_flags});
  });
  if (!whole) return compaction_error("a key index page failed its check");
  return out;
}

uint64_t StorageEngine::log_bytes() {
  auto lock = writer_mu_.lock_read();
  if (!lock.ok()) return 0;
  const FileHeader& h = writer_.header();
  const uint64_t start = wal_start_of(h.kv_block_offset, h.kv_block_length);
  return writer_.writer_offset() > start ? writer_.writer_offset() - start : 0;
}

void StorageEngine::measure_dead_bytes(const std::atomic<bool>* stop) {
  const uint64_t generation = file_generation_.load();
  const uint64_t log = log_bytes();
  auto live = mark_live_entries(*this, stop);
  // A compaction meanwhile measured the new file itself.
  if (file_generation_.load() != generation) return;
  if (!live.ok()) {
    // The counters' own tree walk warns of the damage a file may carry.
    if (live.error().kind() != EngineError::Kind::ShuttingDown) {
      engine_log()->info("Dead bytes not measured: {}", live.error().to_string());
    }
    return;
  }
  const uint64_t dead = log - std::min(log, live->live_bytes);
  counters_.get()->set(Counter::kDeadBytes, dead);
  std::lock_guard lock(counter_mu_);
  dead_measured_ = DeadMeasure{dead, log};
}

EngineResult<void> StorageEngine::write_compacted(const std::filesystem::path& to,
                                                  const LiveSet& live) {
  // The live records, deleted ones too: a deleted entry stays readable by
  // the calls that include deleted ones.
  std::vector<OldRecord> records;
  {
    auto view = read_view_->load();
    const bool whole = for_each_record(*view, [&](const KvRecordRef& r) {
      if ((r.type_flags & kKvTypeMask) == kv_type_code(EntryType::Void)) return;
      if (!live.contains(r.key)) return;
      records.push_back(OldRecord{Bytes(r.key.begin(), r.key.end()), r.offset, r.length,
                                  r.type_flags});
    });
    if (!whole) return compaction_error("a key index page failed its check");
  }
  std::sort(records.begin(), records.end(),
            [](const OldRecord& a, const OldRecord& b) { return a.offset < b.offset; });

  std::optional<PoisonSharedMutex::ReadGuard> writer_lock;
  writer_lock.emplace(FENNDB_TRY(writer_mu_.lock_read()));
  const FileHeader old = writer_.header();
  const uint64_t wal_start = wal_start_of(old.kv_block_offset, old.kv_block_length);
  const uint64_t wal_end = writer_.writer_offset();

  // Each entry is checked whole (hash included) before anything is copied.
  // A record whose entry carries another key names nothing a read would
  // return; it is left behind. Any other damage stops the compaction.
  std::vector<CopyItem> items;
  std::vector<bool> copied(records.size(), false);
  items.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const OldRecord& r = records[i];
    if (!in_log_region(r.offset, r.length, wal_start, wal_end)) {
      return compaction_error(fmt::format("index record outside the log at {}", r.offset));
    }
    auto read = writer_.read_entry_at(r.offset, /*verify=*/true, r.length);
    // A deleted entry's bytes may have been reused: none of it is left to read.
    if (!read.ok() && (r.type_flags & kKvDeletedFlag) != 0) continue;
    StoredEntry e = FENNDB_TRY(std::move(read));
    if (e.header.total_length != r.length) {
      return compaction_error(fmt::format("entry length differs from its record at {}", r.offset));
    }
    if (e.key != r.key) continue;
    items.push_back(CopyItem{e.header.timestamp, r.offset, r.length, i});
    copied[i] = true;
  }
  std::sort(items.begin(), items.end(), [](const CopyItem& a, const CopyItem& b) {
    return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.offset < b.offset);
  });
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i].timestamp == items[i - 1].timestamp) {
      return compaction_error("two entries carry one timestamp");
    }
  }

  // The block shrinks back with the index: the stage with room for twice
  // the live records, never above the old one (a block of another layout
  // than its stage's is kept as it is).
  FileHeader h = old;
  const size_t page = kv_page_size(hash_len());
  if (kv_stage_capacity(old.kv_block_stage, page).block_size == old.kv_block_length) {
    const KvStage stage = std::min<KvStage>(old.kv_block_stage,
                                            kv_stage_for(2 * uint64_t{items.size()}, hash_len()));
    h.kv_block_stage = stage;
    h.kv_block_length = kv_stage_capacity(stage, page).block_size;
  }
  const uint64_t new_start = wal_start_of(h.kv_block_offset, h.kv_block_length);

  // The new file: slot 1 zero, slot 0 last; the block zeroed; the entries.
  int64_t newest = old.updated_at;
  {
    auto out = FENNDB_TRY(open_handle(opener_, to,
                                      {.read = true, .write = true, .create_new = true},
                                      EngineFile::kWriter));
    FENNDB_TRY_IO(out->set_size(new_start));
    Bytes buf;
    buf.reserve(kCopyBufferBytes);
    uint64_t at = new_start;
    uint64_t buf_at = at;
    for (const CopyItem& it : items) {
      if (!buf.empty() && buf.size() + it.length > kCopyBufferBytes) {
        FENNDB_TRY_IO(out->write_at(buf_at, buf));
        buf_at += buf.size();
        buf.clear();
      }
      const size_t from = buf.size();
      buf.resize(from + it.length);
      const size_t n = FENNDB_TRY(
          writer_.read_log_at(it.offset, std::span<uint8_t>(buf.data() + from, it.length)));
      if (n != it.length) return EngineError::unexpected_eof();
      at += it.length;
      newest = std::max(newest, it.timestamp);
    }
    if (!buf.empty()) FENNDB_TRY_IO(out->write_at(buf_at, buf));
    FENNDB_TRY_IO(out->sync());

    h.updated_at = newest;
    h.entry_count = items.size();
    h.hot_tail_offset = at;  // no hot tail there: the open rebuilds the index
    h.expansion_in_progress = true;
    h.resize_target = 0;
    h.committed_through = newest;
    h.committed_sequence = 1;  // init_file_header writes sequence 1
    FENNDB_TRY(init_file_header(*out, h));
  }
  writer_lock.reset();

  // The ordinary open indexes it; the marks the log does not carry are put
  // back, and every record must come out as the old index has it.
  EngineOptions inner;
  inner.open_file = opener_;
  inner.sync_folder = sync_folder_;
  inner.compaction.enabled = false;
  inner.compacted_copy = true;
  inner.emergency_spill_dir = spill_dir_;
  auto opened = open(to, inner);
  if (!opened.ok()) return std::move(opened).error();
  std::shared_ptr<StorageEngine> fresh = std::move(*opened);
  auto check = [&]() -> EngineResult<void> {
    for (size_t i = 0; i < records.size(); ++i) {
      if (!copied[i] || (records[i].type_flags & kKvDeletedFlag) == 0) continue;
      if (!FENNDB_TRY(fresh->is_entry_deleted(records[i].key))) {
        FENNDB_TRY(fresh->mark_entry_deleted(records[i].key));
      }
    }
    for (size_t i = 0; i < records.size(); ++i) {
      if (!copied[i]) continue;
      const OldRecord& r = records[i];
      auto place = FENNDB_TRY(fresh->live_entry_place(r.key));
      const bool deleted = (r.type_flags & kKvDeletedFlag) != 0;
      if (deleted != !place.has_value()) {
        return compaction_error(fmt::format("record {} differs after the copy", to_hex(r.key)));
      }
      auto e = FENNDB_TRY(fresh->get_entry_verified_including_deleted(r.key));
      auto o = FENNDB_TRY(get_entry_verified_including_deleted(r.key));
      if (!e || !o || e->header.hash != o->header.hash || e->value != o->value ||
          e->header.entry_type != o->header.entry_type || e->header.flags != o->header.flags) {
        return compaction_error(fmt::format("entry {} differs after the copy", to_hex(r.key)));
      }
    }
    if (FENNDB_TRY(fresh->head_hash()) != FENNDB_TRY(head_hash())) {
      return compaction_error("head differs after the copy");
    }
    return {};
  };
  auto checked = check();
  auto closed = fresh->shutdown();
  fresh.reset();
  std::error_code ec;
  std::filesystem::remove(lock_path_for(to), ec);
  FENNDB_TRY(std::move(checked));
  FENNDB_TRY(std::move(closed));
  return {};
}

namespace {

bool passes(const CompactionPolicy& p, uint64_t dead, uint64_t log) {
  return dead != 0 && dead >= p.min_dead_bytes &&
         dead * 100 >= log * uint64_t{p.min_dead_percent};
}

}  // namespace

EngineResult<Bytes> StorageEngine::index_digest() {
  // Order-free (a page flush moves records between the hot buffer and the
  // pages): the sum of each record's own hash, lane by lane.
  std::array<uint64_t, 4> sum{};
  uint64_t count = 0;
  auto view = read_view_->load();
  const bool whole = for_each_record(*view, [&](const KvRecordRef& r) {
    if ((r.type_flags & kKvTypeMask) == kv_type_code(EntryType::Void)) return;
    uint8_t fixed[13];
    for (int i = 0; i < 8; ++i) fixed[i] = static_cast<uint8_t>(r.offset >> (8 * i));
    for (int i = 0; i < 4; ++i) fixed[8 + i] = static_cast<uint8_t>(r.length >> (8 * i));
    fixed[12] = r.type_flags;
    Blake3 h;
    h.update(r.key).update(ByteView(fixed, sizeof fixed));
    const Hash32 d = h.finalize();
    for (size_t lane = 0; lane < sum.size(); ++lane) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= uint64_t{d[lane * 8 + i]} << (8 * i);
      sum[lane] += v;
    }
    ++count;
  });
  if (!whole) return compaction_error("a key index page failed its check");
  Bytes out;
  for (uint64_t v : sum) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(count >> (8 * i)));
  return out;
}

EngineResult<void> StorageEngine::adopt_compacted_file() {
  auto file =
      FENNDB_TRY(open_handle(opener_, path_, {.read = true, .write = true}, EngineFile::kWriter));
  auto read_file = FENNDB_TRY(open_handle(opener_, path_, {.read = true}, EngineFile::kWriterRead));
  AppendWriter writer =
      FENNDB_TRY(AppendWriter::open_on(path_, std::move(file), std::move(read_file)));
  const FileHeader h = writer.header();
  if (h.expansion_in_progress || h.resize_target > h.kv_block_stage) {
    return compaction_error("the new file was not shut down clean");
  }
  writer.set_writer_offset(h.hot_tail_offset);
  const size_t len = hash_len();
  const uint64_t wal_start = wal_start_of(h.kv_block_offset, h.kv_block_length);
  std::optional<HotTail> tail;
  {
    auto tail_file = FENNDB_TRY(open_handle(opener_, path_, {.read = true}, EngineFile::kHotTail));
    tail = read_hot_tail(*tail_file, h.hot_tail_offset, len);
    if (!tail || !hot_tail_proven(*tail_file, h.hot_tail_offset, *tail, len, wal_start)) {
      return compaction_error("the new file's hot tail does not read back");
    }
  }
  std::vector<Void> voids;
  for (const Void& v : tail->voids) {
    if (in_log_region(v.offset, v.size, wal_start, h.hot_tail_offset)) voids.push_back(v);
  }
  auto kv_file =
      FENNDB_TRY(open_handle(opener_, path_, {.read = true, .write = true}, EngineFile::kKeyIndex));
  auto kv = FENNDB_TRY(DiskKVStore::open(
      std::move(kv_file),
      KvStoreLayout{h.hash_algorithm, h.kv_block_offset, h.hot_tail_offset, h.kv_block_stage,
                    /*lazy_pages=*/true},
      std::move(*tail), h.kv_block_version));
  if (kv->needs_dirty_startup()) {
    kv->clear_hot_buffer();
    return compaction_error("a page of the new file fails its check");
  }
  // The old file's free regions must never be handed out in the new one.
  std::optional<PoisonSharedMutex::WriteGuard> void_lock;
  {
    auto taken = voids_.lock.lock_write();
    if (!taken.ok()) {
      kv->clear_hot_buffer();
      return std::move(taken).error();
    }
    void_lock.emplace(std::move(*taken));
  }

  // Nothing fails from here on. The old store must write nothing more: its
  // file is no longer the database.
  kv_->clear_hot_buffer();
  kv_ = std::move(kv);
  kv_->adopt_read_view_cell(read_view_);
  writer_ = std::move(writer);
  persisted_hot_tail_offset_ = h.hot_tail_offset;
  requested_expansion_.reset();
  file_generation_.fetch_add(1);
  voids_.map.replace_voids(voids);
  const uint64_t void_bytes = voids_.map.total_void_bytes();
  const uint64_t void_count = voids_.map.count();
  void_lock.reset();
  // Both caches name places in the old log.
  dir_content_cache_.clear();
  btree_node_cache_.clear();
  auto c = counters_.get();
  c->set(Counter::kDeadBytes, 0);
  c->set(Counter::kVoidBytes, void_bytes);
  c->set(Counter::kVoidCount, void_count);
  c->set(Counter::kHotBufferEntries, kv_->hot_buffer().size());
  {
    std::lock_guard lock(counter_mu_);
    dead_measured_ =
        DeadMeasure{0, writer_.writer_offset() - std::min(writer_.writer_offset(), wal_start)};
    compaction_retry_from_ = 0;
  }
  return {};
}

EngineResult<StorageEngine::CompactionRun> StorageEngine::compact_if_due() {
  // Dropped last: a release of the engine meanwhile runs after the guard.
  const std::shared_ptr<StorageEngine> self = keep_alive();
  auto guard = FENNDB_TRY(ops_.enter("compact_if_due"));
  CompactionRun run;
  if (!compaction_.enabled || latch_.reason()) return run;
  const uint64_t log = log_bytes();
  std::optional<DeadMeasure> measured;
  {
    std::lock_guard lock(counter_mu_);
    if (log < compaction_retry_from_) return run;
    measured = dead_measured_;
  }
  // The cheap bound first (as at shutdown); the exact live set once the
  // log has grown enough since it was last taken to be worth its walk.
  const uint64_t grown = measured ? log - std::min(log, measured->log) : log;
  const uint64_t bound = measured ? measured->dead + grown : log;
  if (!passes(compaction_, std::min(bound, log), log)) return run;
  if (!measured || !passes(compaction_, measured->dead, measured->log)) {
    if (measured && grown < std::max<uint64_t>(1, measured->log / 16)) return run;
    // Measured first without the head lock, as the counters do, so that
    // writers wait only when it is due: entries written meanwhile count as
    // dead here, never the other way.
    measure_dead_bytes(&counter_stop_);
    std::lock_guard lock(counter_mu_);
    // Not measured (a damaged entry, the engine closing): not again soon.
    if (!dead_measured_ || dead_measured_->log < log) {
      compaction_retry_from_ = log + log / 16 + 1;
      return run;
    }
    if (!passes(compaction_, dead_measured_->dead, dead_measured_->log)) return run;
  }

  const auto began = std::chrono::steady_clock::now();
  // No change of the tree and no transaction until the swap: the live set
  // stays exact and the copy stays whole.
  HeadGuard head = FENNDB_TRY(lock_head());
  if (!head.holding()) {
    return EngineError::invalid_input("compaction from inside a write of the tree");
  }
  {
    auto lock = FENNDB_TRY(kv_mu_.lock());
    // A growth spread over commits plans on the current layout.
    if (transaction_depth_ != 0 || deferred_growth_ || staged_growth_) return run;
  }
  uint64_t end_before = 0;
  {
    auto lock = FENNDB_TRY(writer_mu_.lock_read());
    end_before = writer_.writer_offset();
  }
  const uint64_t log_now = log_bytes();
  auto retry_later = [&] {
    std::lock_guard lock(counter_mu_);
    compaction_retry_from_ = log_now + log_now / 16 + 1;
  };
  auto digest_or = index_digest();
  if (!digest_or.ok()) {
    retry_later();
    return std::move(digest_or).error();
  }
  const Bytes digest = std::move(*digest_or);
  auto live_or = mark_live_entries(*this);
  if (!live_or.ok()) {
    retry_later();
    return std::move(live_or).error();
  }
  LiveSet live = std::move(*live_or);
  const uint64_t dead = log_now - std::min(log_now, live.live_bytes);
  counters_.get()->set(Counter::kDeadBytes, dead);
  {
    std::lock_guard lock(counter_mu_);
    dead_measured_ = DeadMeasure{dead, log_now};
  }
  run.log_bytes_before = log_now;
  run.dead_bytes = dead;
  if (!passes(compaction_, dead, log_now)) return run;

  engine_log()->info("Compacting the open database log_bytes={} dead_bytes={}", log_now, dead);
  const std::filesystem::path tmp = compaction_path_for(path_);
  remove_compaction_leftovers(path_);
  if (auto r = write_compacted(tmp, live); !r.ok()) {
    remove_compaction_leftovers(path_);
    retry_later();
    return std::move(r).error();
  }

  // The swap: every read and write waits from here.
  const auto swap_began = std::chrono::steady_clock::now();
  std::optional<EngineError> latched;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    auto give_up = [&](EngineError e) -> EngineResult<CompactionRun> {
      remove_compaction_leftovers(path_);
      retry_later();
      return e;
    };
    if (latch_.reason()) return give_up(read_only_error(*latch_.reason()));
    // A write outside the head lock since the live set was taken is not in
    // the copy.
    auto now = index_digest();
    if (!now.ok()) return give_up(std::move(now).error());
    if (writer_.writer_offset() != end_before || *now != digest) {
      engine_log()->info("Compaction given up: the database was written during the copy");
      remove_compaction_leftovers(path_);
      retry_later();
      return run;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) return give_up(compaction_error(fmt::format("rename: {}", ec.message())));
    // From the rename on the old file is no longer the database: nothing
    // may be written to it. The new one is whole and synced, so a failure
    // now only stops the writes; the next open finds the new file.
    auto moved = sync_folder_for_compaction(sync_folder_, path_);
    if (moved.ok()) moved = adopt_compacted_file();
    if (!moved.ok()) {
      latch_.latch(fmt::format("Compaction: {}", moved.error().to_string()));
      latched = std::move(moved).error();
    }
  }
  const auto ended = std::chrono::steady_clock::now();
  if (latched) {
    engine_log()->error("Compaction failed after the new file took the name: {}",
                        latched->to_string());
    return std::move(*latched);
  }
  std::error_code ec;
  run.compacted = true;
  run.file_bytes_after = std::filesystem::file_size(path_, ec);
  run.seconds = std::chrono::duration<double>(ended - began).count();
  run.swap_seconds = std::chrono::duration<double>(ended - swap_began).count();
  engine_log()->info(
      "Compaction complete log_bytes_before={} file_bytes_after={} seconds={:.3f} "
      "swap_seconds={:.3f}",
      log_now, ec ? 0 : run.file_bytes_after, run.seconds, run.swap_seconds);
  return run;
}

void StorageEngine::compact_at_shutdown() {
  if (!compaction_.enabled || latch_.reason()) return;
  const uint64_t log = log_bytes();
  // Appends since the measurement may all be dead: an upper bound, so that
  // the exact (and dearer) live set is only taken when it may be due.
  std::optional<DeadMeasure> measured;
  {
    std::lock_guard lock(counter_mu_);
    measured = dead_measured_;
  }
  const uint64_t bound = measured ? measured->dead + (log - std::min(log, measured->log)) : log;
  if (!passes(compaction_, std::min(bound, log), log)) return;
  auto live = mark_live_entries(*this);
  if (!live.ok()) {
    engine_log()->warn("Compaction skipped: {}", live.error().to_string());
    return;
  }
  const uint64_t dead = log - std::min(log, live->live_bytes);
  counters_.get()->set(Counter::kDeadBytes, dead);
  if (!passes(compaction_, dead, log)) return;

  const auto began = std::chrono::steady_clock::now();
  engine_log()->info("Compacting the database log_bytes={} dead_bytes={}", log, dead);
  const std::filesystem::path tmp = compaction_path_for(path_);
  if (auto r = write_compacted(tmp, *live); !r.ok()) {
    engine_log()->warn("Compaction failed, the database stays as it was: {}",
                       r.error().to_string());
    remove_compaction_leftovers(path_);
    return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    engine_log()->warn("Compaction failed, the database stays as it was: rename: {}",
                       ec.message());
    remove_compaction_leftovers(path_);
    return;
  }
  // Both files are whole: the folder decides which one the name holds.
  if (auto r = sync_folder_for_compaction(sync_folder_, path_); !r.ok()) {
    engine_log()->warn("Compaction: folder sync failed after the rename: {}",
                       r.error().to_string());
    return;
  }
  const uint64_t after = std::filesystem::file_size(path_, ec);
  engine_log()->info("Compaction complete log_bytes_before={} file_bytes_after={} seconds={:.3f}",
                     log, ec ? 0 : after,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                         .count());
}

}  // namespace fenndb::engine
