// create_engine: lays down a new database file and opens it.
//
//   0 .. 255         header slot 0: sequence 1, no KV block yet
//   256 .. 511       header slot 1: sequence 2, the KV block below (current)
//   512 .. 66,047    stage-0 KV block, zero pages
//   66,048 .. 66,065 empty hot tail; the first entry overwrites it
//
// The order makes every prefix of the work safe to stop at: until slot 1 is
// written only slot 0 is valid, and it names no KV block, so an open lays
// the block down again instead of trusting half-written pages.
#include "engine/hot_tail.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {
namespace {

// The folder that holds `path`, for a relative name too.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

EngineResult<void> sync_folder_of(const EngineOptions& options, const std::filesystem::path& path) {
  const std::filesystem::path folder = folder_of(path);
  auto r = options.sync_folder ? options.sync_folder(folder) : sync_directory(folder);
  if (!r.ok()) return EngineError::io(std::move(r).error());
  return {};
}

}  // namespace

EngineResult<std::shared_ptr<StorageEngine>> StorageEngine::create(
    const std::filesystem::path& path, EngineOptions options) {
  const EngineFileOpener& opener = options.open_file;
  FileLock lock = FENNDB_TRY(acquire_lock_file(lock_path_for(path)));
  FENNDB_TRY(sync_folder_of(options, path));

  // create_new: an existing database is never touched.
  auto file = FENNDB_TRY(open_handle(
      opener, path, {.read = true, .write = true, .create_new = true, .mode = 0600}, EngineFile::kWriter));
  auto read_file = FENNDB_TRY(open_handle(opener, path, {.read = true}, EngineFile::kWriterRead));
  AppendWriter writer =
      FENNDB_TRY(AppendWriter::create_on(path, std::move(file), std::move(read_file)));
  const uint16_t alg = writer.header().hash_algorithm;
  const size_t hash_len = hash_length(alg);

  auto kv_file =
      FENNDB_TRY(open_handle(opener, path, {.read = true, .write = true}, EngineFile::kKeyIndex));
  auto kv = FENNDB_TRY(DiskKVStore::create(
      std::move(kv_file), KvStoreLayout{alg, kNewKvBlockOffset, kNewHotTailOffset, 0}));
  writer.set_writer_offset(kNewHotTailOffset);

  {
    auto tail_file =
        FENNDB_TRY(open_handle(opener, path, {.read = true, .write = true}, EngineFile::kHotTail));
    uint64_t end = FENNDB_TRY(write_hot_tail(*tail_file, kNewHotTailOffset, HotTail{}, hash_len));
    FENNDB_TRY_IO(tail_file->set_size(end));
    FENNDB_TRY_IO(tail_file->sync());
  }

  // The KV block and the hot tail are durable now; only then may a header
  // name them (update_header syncs before and after the slot).
  FileHeader h = writer.header();
  h.kv_block_offset = kNewKvBlockOffset;
  h.kv_block_length = kv->kv_block_length();
  h.kv_block_stage = 0;
  h.hot_tail_offset = kNewHotTailOffset;
  writer.mark_committed(h, h.updated_at);
  FENNDB_TRY(writer.update_header(h));
  // The file's name is durable only once its folder is.
  FENNDB_TRY(sync_folder_of(options, path));

  std::shared_ptr<StorageEngine> engine(
      new StorageEngine(Parts{path,
                              options.open_file,
                              std::move(lock),
                              std::move(writer),
                              std::move(kv),
                              {},
                              kNewHotTailOffset,
                              options.shutdown_wait_seconds,
                              options.emergency_spill_dir,
                              options.emergency_wal_spill_max_bytes,
                              options.compaction,
                              options.sync_folder}));
  engine->measure_counters();
  return engine;
}

}  // namespace fenndb::engine
