// open_engine: opens an existing database file.
//
//   lock file -> append writer (header) -> patch-export check
//   -> pending KV block expansion -> writer position = hot_tail_offset
//   -> hot tail (entries and voids) -> key index -> engine -> counters
//   -> the voids become the key index's pending voids
//
// A clean open reads the header, the hot tail and the bucket pages and
// writes nothing. A file whose key index cannot be trusted (no valid KV
// block, a hot tail that does not read back, a damaged bucket page) needs
// its index rebuilt from the log; that rebuild is not part of this build,
// so such a file is refused before anything is written to it.
#include <fmt/format.h>

#include "engine/hot_tail.h"
#include "engine/log_region.h"
#include "engine/storage_engine.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

auto& engine_log() {
  static auto logger = log::get("fenndb::engine::storage_engine");
  return logger;
}

// The refusal of a file whose key index must be rebuilt from the log.
EngineError rebuild_needed(std::string_view why) {
  return EngineError::corrupt_entry(
      0, fmt::format("the key index must be rebuilt from the log ({}), which this build cannot "
                     "do yet; the file was not changed",
                     why));
}

EngineError patch_export_error(const FileHeader& h, const std::filesystem::path& path) {
  return EngineError::patch_database(fmt::format(
      "This is a patch export and cannot be used as a standalone database.\n\nBase version:   "
      "{}\nTarget version: {}\n\nTo apply this patch, import it into a database at the base "
      "version:\nfenndb import --database <your.fenndb> --file {}",
      to_hex(h.base_version), to_hex(h.target_version), path.string()));
}

// The expansion of the KV block at open moves the log; it is not part of
// this build. Its failure path applies: the open goes on with the current
// block and the header keeps the request, so a later open tries again.
void expand_pending_kv_block(const FileHeader& h) {
  engine_log()->info(
      "Pending KV block expansion detected — expanding before opening current_stage={} "
      "resize_target={}",
      h.kv_block_stage, h.resize_target);
  engine_log()->error("KV block expansion failed: {}. Continuing with overflow buffer.",
                      "KV block expansion is not available in this build");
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

}  // namespace

EngineResult<std::shared_ptr<StorageEngine>> StorageEngine::open(const std::filesystem::path& path,
                                                                 EngineOptions options) {
  const EngineFileOpener& opener = options.open_file;
  FileLock lock = FENNDB_TRY(acquire_lock_file(lock_path_for(path)));

  auto file =
      FENNDB_TRY(open_handle(opener, path, {.read = true, .write = true}, EngineFile::kWriter));
  auto read_file = FENNDB_TRY(open_handle(opener, path, {.read = true}, EngineFile::kWriterRead));
  AppendWriter writer =
      FENNDB_TRY(AppendWriter::open_on(path, std::move(file), std::move(read_file)));
  const FileHeader h = writer.header();
  // Refused before any step that could write to it.
  if (h.file_kind >= 2) return patch_export_error(h, path);
  if (h.resize_target > h.kv_block_stage) expand_pending_kv_block(h);

  const size_t hash_len = hash_length(h.hash_algorithm);
  if (h.hot_tail_offset != 0) writer.set_writer_offset(h.hot_tail_offset);
  const bool kv_block_valid = h.kv_block_offset != 0 && h.hot_tail_offset > h.kv_block_offset;
  engine_log()->debug(
      "open_internal: file header loaded kv_block_offset={} kv_block_length={} kv_block_stage={} "
      "hot_tail_offset={} kv_block_valid={} entry_count={} writer_offset={}",
      h.kv_block_offset, h.kv_block_length, h.kv_block_stage, h.hot_tail_offset, kv_block_valid,
      h.entry_count, writer.writer_offset());
  if (!kv_block_valid) return rebuild_needed("the header names no valid KV block");

  std::optional<HotTail> tail;
  {
    auto tail_file = FENNDB_TRY(open_handle(opener, path, {.read = true}, EngineFile::kHotTail));
    tail = read_hot_tail(*tail_file, h.hot_tail_offset, hash_len);
  }
  if (!tail) {
    engine_log()->warn(
        "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup) hot_tail_offset={}",
        h.hot_tail_offset);
    return rebuild_needed("the hot tail does not read back");
  }
  engine_log()->debug("open_internal: hot tail loaded hot_writes_loaded={} hot_voids_loaded={}",
                      tail->entries.size(), tail->voids.size());
  const uint64_t wal_start = wal_start_of(h.kv_block_offset, h.kv_block_length);
  tail->voids = checked_hot_tail_voids(tail->voids, wal_start, h.hot_tail_offset);
  std::vector<Void> voids = tail->voids;

  auto kv_file =
      FENNDB_TRY(open_handle(opener, path, {.read = true, .write = true}, EngineFile::kKeyIndex));
  auto kv = FENNDB_TRY(DiskKVStore::open(
      std::move(kv_file),
      KvStoreLayout{h.hash_algorithm, h.kv_block_offset, h.hot_tail_offset, h.kv_block_stage},
      std::move(*tail), h.kv_block_version));
  if (kv->needs_dirty_startup()) {
    // The records stay in the hot tail on disk; dropping them here keeps the
    // store from writing pages on its way out.
    kv->clear_hot_buffer();
    return rebuild_needed("a KV bucket page failed its check");
  }

  std::shared_ptr<StorageEngine> engine(
      new StorageEngine(Parts{path, options.open_file, std::move(lock), std::move(writer),
                              std::move(kv), std::move(voids), h.hot_tail_offset}));
  engine->measure_counters();
  engine->sync_voids_to_key_index();
  return engine;
}

}  // namespace fenndb::engine
