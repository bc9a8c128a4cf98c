// open_engine: opens an existing database file. Opening is also the
// engine's crash recovery:
//
//   lock file -> append writer (header) -> patch-export check
//   -> a pending growth of the KV block is finished (expand_kv_block)
//   -> no valid KV block: one is placed at 512 (place_kv_block)
//   -> writer position = hot_tail_offset -> hot tail (entries and voids)
//   -> key index -> engine -> counters
//   -> dirty startup: rebuild_kv, counters, voids from the log's gaps
//   -> the voids become the key index's pending voids
//
// A clean open reads the header, the hot tail and the bucket pages and
// writes nothing. The block growth and the placement write in the order of
// kv_expand.h, so that a crash at any point leaves a file this sequence
// opens again without losing an entry.
#include <fmt/format.h>

#include "engine/engine_logs.h"
#include "engine/hot_tail.h"
#include "engine/kv_expand.h"
#include "engine/log_region.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

EngineError patch_export_error(const FileHeader& h, const std::filesystem::path& path) {
  return EngineError::patch_database(fmt::format(
      "This is a patch export and cannot be used as a standalone database.\n\nBase version:   "
      "{}\nTarget version: {}\n\nTo apply this patch, import it into a database at the base "
      "version:\nfenndb import --database <your.fenndb> --file {}",
      to_hex(h.base_version), to_hex(h.target_version), path.string()));
}

bool kv_block_valid(const FileHeader& h) {
  return h.kv_block_offset != 0 && h.hot_tail_offset > h.kv_block_offset;
}

// Hot-tail voids that lie in the log region [wal_start, wal_end); the others
// are dropped with one warning.
std::vector<Void> checked_hot_tail_voids(const std::vector<Void>& voids, uint64_t wal_start,
                                         uint64_t wal_end) {
  std::vector<Void> kept;
  for (const Void& v : voids) {
    if (in_log_region(v.offset, v.size, wal_start, wal_end)) kept.push_back(v);
  }
  if (kept.size() != voids.size()) {
    engine_log()->warn(
        "Dropped invalid void records outside the current WAL region context={} dropped={} "
        "wal_start={} wal_end={}",
        "startup hot-tail load", voids.size() - kept.size(), wal_start, wal_end);
  }
  return kept;
}

// A pending growth of the block, finished before anything else is read. A
// failure leaves the open on the current layout; the header keeps the
// request, so the next open tries again.
bool finish_pending_expansion(AppendWriter& writer, const ScanFileOpener& open_scan) {
  const FileHeader h = writer.header();
  engine_log()->info(
      "Pending KV block expansion detected — expanding before opening current_stage={} "
      "resize_target={}",
      h.kv_block_stage, h.resize_target);
  auto r = expand_kv_block(writer, h.resize_target, open_scan);
  if (!r.ok()) {
    engine_log()->error("KV block expansion failed: {}. Continuing with overflow buffer.",
                        r.error().to_string());
    return false;
  }
  engine_log()->info(
      "KV block expanded successfully — will rebuild KV index new_length={} new_stage={} delta={}",
      r->new_length, r->new_stage, r->delta);
  return true;
}

}  // namespace

EngineResult<std::shared_ptr<StorageEngine>> StorageEngine::open(const std::filesystem::path& path,
                                                                 EngineOptions options) {
  const EngineFileOpener& opener = options.open_file;
  const OpenProgressObserver& observer = options.progress;
  report_progress(observer,
                  {"opening_file", "Opening database file", 0.0, std::nullopt, 1, std::nullopt, 0});
  FileLock lock = FENNDB_TRY(acquire_lock_file(lock_path_for(path)));
  // A compacted copy left by a crash was never renamed: the file is whole
  // without it.
  remove_compaction_leftovers(path);

  auto file =
      FENNDB_TRY(open_handle(opener, path, {.read = true, .write = true}, EngineFile::kWriter));
  auto read_file = FENNDB_TRY(open_handle(opener, path, {.read = true}, EngineFile::kWriterRead));
  AppendWriter writer =
      FENNDB_TRY(AppendWriter::open_on(path, std::move(file), std::move(read_file)));
  // Refused before any step that could write to it.
  if (writer.header().file_kind >= 2) return patch_export_error(writer.header(), path);

  const ScanFileOpener open_scan = [&]() {
    return open_handle(opener, path, {.read = true}, EngineFile::kScan);
  };
  DirtyCauses dirty;
  dirty.expected = options.compacted_copy;
  if (writer.header().resize_target > writer.header().kv_block_stage) {
    dirty.expanded = finish_pending_expansion(writer, open_scan);
  }
  if (!kv_block_valid(writer.header())) {
    FENNDB_TRY(place_kv_block(writer, open_scan));
    dirty.placed = true;
  }
  const FileHeader h = writer.header();
  dirty.marked = h.expansion_in_progress;

  const size_t hash_len = hash_length(h.hash_algorithm);
  writer.set_writer_offset(h.hot_tail_offset);
  engine_log()->debug(
      "open_internal: file header loaded kv_block_offset={} kv_block_length={} kv_block_stage={} "
      "hot_tail_offset={} kv_block_valid={} entry_count={} writer_offset={}",
      h.kv_block_offset, h.kv_block_length, h.kv_block_stage, h.hot_tail_offset, true,
      h.entry_count, writer.writer_offset());

  // A block just placed has no hot tail of its own yet.
  std::optional<HotTail> tail = HotTail{};
  if (!dirty.placed) {
    auto tail_file = FENNDB_TRY(open_handle(opener, path, {.read = true}, EngineFile::kHotTail));
    tail = read_hot_tail(*tail_file, h.hot_tail_offset, hash_len);
    if (tail && !hot_tail_proven(*tail_file, h.hot_tail_offset, *tail, hash_len,
                                 wal_start_of(h.kv_block_offset, h.kv_block_length))) {
      engine_log()->warn(
          "Hot tail does not match the log it indexes (torn by a crash) hot_tail_offset={}",
          h.hot_tail_offset);
      tail.reset();
    }
  }
  if (!tail) {
    engine_log()->log(dirty.expected ? spdlog::level::debug : spdlog::level::warn,
        "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup) hot_tail_offset={}",
        h.hot_tail_offset);
    dirty.hot_tail_missing = true;
    tail = HotTail{};
  } else if (!dirty.placed) {
    engine_log()->debug("open_internal: hot tail loaded hot_writes_loaded={} hot_voids_loaded={}",
                        tail->entries.size(), tail->voids.size());
  }
  const uint64_t wal_start = wal_start_of(h.kv_block_offset, h.kv_block_length);
  tail->voids = checked_hot_tail_voids(tail->voids, wal_start, h.hot_tail_offset);
  std::vector<Void> voids = tail->voids;

  auto kv_file =
      FENNDB_TRY(open_handle(opener, path, {.read = true, .write = true}, EngineFile::kKeyIndex));
  auto kv = FENNDB_TRY(DiskKVStore::open(
      std::move(kv_file),
      KvStoreLayout{h.hash_algorithm, h.kv_block_offset, h.hot_tail_offset, h.kv_block_stage,
                    /*lazy_pages=*/true},
      std::move(*tail), h.kv_block_version));
  dirty.pages_failed = kv->needs_dirty_startup();
  // The rebuild replaces this store; nothing of it may reach the file.
  if (dirty.any()) kv->clear_hot_buffer();

  std::shared_ptr<StorageEngine> engine(new StorageEngine(
      Parts{path, options.open_file, std::move(lock), std::move(writer), std::move(kv),
            std::move(voids), h.hot_tail_offset, options.shutdown_wait_seconds,
            options.emergency_spill_dir, options.emergency_wal_spill_max_bytes,
            options.compaction, options.sync_folder}));
  // A dirty index is measured once it is rebuilt: measured before, it names
  // entries that are not indexed yet and the tree walk fails.
  if (!dirty.any()) engine->measure_counters();
  if (dirty.any()) {
    if (auto r = engine->recover_dirty_index(dirty, observer); !r.ok()) {
      // Nothing is undone and nothing more written: the next open recovers.
      engine->abandon();
      return std::move(r).error();
    }
  }
  engine->sync_voids_to_key_index();
  report_progress(observer, {"engine_ready", "Storage engine is open", 1.0, 1, 1, 0, 1});
  return engine;
}

}  // namespace fenndb::engine
