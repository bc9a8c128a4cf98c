/*
 * Keeps field indexes in memory, changes them there and writes the changed ones out as index files
 * in groups. An update finds or loads its index, replaces one file's values, marks the key dirty
 * and then asks whether a flush is due. A flush has two steps: take_flush_snapshot encodes the
 * dirty indexes under the mutex, and write_flush_snapshot stores them after it is released. A key
 * being written is counted in flushing_indexes until the write ends, and a failed write puts its
 * keys back as dirty or deleted.
 */
#include "engine/index_buffer.h"

#include <algorithm>
#include <limits>

#include "engine/checked_math.h"
#include "engine/durability_latch.h"
#include "engine/engine_delete.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "platform/base64.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

auto& buffer_log() {
  static auto logger = log::get("fenndb::engine::index_buffer");
  return logger;
}

EngineResult<void> check_writable(StorageEngine& engine) {
  if (auto reason = engine.check_not_latched()) return read_only_error(*reason);
  return {};
}

nlohmann::json key_json(const IndexKey& key) {
  return {{"field_name", key.field_name}, {"parent", key.parent}, {"strategy", key.strategy}};
}

// REQUIRES: the index-buffer mutex held. Two flushes may hold one key, so a count of 2 drops to 1
// and the key stays; only the last flush to end removes it.
void end_flushing(IndexBuffer& b, const FlushSnapshot& snapshot) {
  for (const auto& [key, bytes] : snapshot.writes) {
    auto it = b.flushing_indexes.find(key);
    if (it != b.flushing_indexes.end() && --it->second == 0) b.flushing_indexes.erase(it);
  }
}

// Puts a snapshot that could not be written back, as far as it still fits.
void restore_snapshot(StorageEngine& engine, const FlushSnapshot& snapshot) {
  auto lock = lock_index_buffer(engine);
  if (!lock.ok()) return;
  IndexBuffer& b = engine.index_buffer();
  // Done under the same lock as the dirty marks below, so a spill, whose caller holds the mutex,
  // finds a key that is still cached in one set or the other.
  end_flushing(b, snapshot);
  for (const auto& [key, bytes] : snapshot.writes) {
    // The buffer may have changed during the write: a key dropped from the cache or deleted since
    // is not made dirty again, and below, a key cached again is not deleted.
    if (b.cached_indexes.contains(key) && !b.deleted_indexes.contains(key)) b.dirty_indexes.insert(key);
  }
  for (const IndexKey& key : snapshot.deletes) {
    if (!b.cached_indexes.contains(key)) b.deleted_indexes.insert(key);
  }
  // Counts each key as one mutation, so 3 writes and 1 delete add 4 and a later policy flush can
  // fall due. last_flush is not set back, so the age threshold runs from the failed try or a later
  // flush.
  b.pending_mutations =
      saturating_add(b.pending_mutations, snapshot.writes.size() + snapshot.deletes.size());
}

EngineResult<void> store_index_file(StorageEngine& engine, const IndexKey& key, ByteView bytes) {
  {
    auto lock = FENNDB_TRY(lock_index_buffer(engine));
    uint32_t& failing = engine.index_buffer().TEST_failing_stores;
    if (failing > 0) {
      --failing;
      return EngineError::from_io(IoError::other("injected index store failure"));
    }
  }
  FENNDB_TRY(store_file(engine, RequestContext::system(), index_file_path(key), bytes,
                        "application/octet-stream"));
  return {};
}

EngineResult<uint64_t> flush_all(StorageEngine& engine) {
  std::optional<FlushSnapshot> snapshot = FENNDB_TRY(take_flush_snapshot(engine, true, std::nullopt));
  if (!snapshot) return uint64_t{0};
  return write_flush_snapshot(engine, *snapshot);
}

}  // namespace

IndexBuffer new_index_buffer() {
  IndexBuffer b;
  b.last_flush = std::chrono::steady_clock::now();
  return b;
}

EngineResult<PoisonMutex::Guard> lock_index_buffer(StorageEngine& engine) {
  return engine.index_buffer_mutex().lock();
}

EngineResult<void> buffer_index_update(StorageEngine& engine, std::string_view directory,
                                       std::string_view field_name,
                                       const IndexDefinition& definition,
                                       const std::vector<Bytes>& values, ByteView file_key,
                                       const FlushPolicy& policy) {
  FENNDB_TRY(check_writable(engine));
  const Converter converter = FENNDB_TRY(converter_for_definition(definition));
  IndexKey key{normalize_path(directory), std::string(field_name), std::string(converter.type_name())};
  bool cached = false;
  {
    auto lock = FENNDB_TRY(lock_index_buffer(engine));
    // Only a hint: the lock is dropped for the load, which reads files, so the cache is asked
    // again before the insert.
    cached = engine.index_buffer().cached_indexes.contains(key);
  }
  std::optional<FieldIndex> loaded;
  if (!cached) loaded = FENNDB_TRY(load_field_index(engine, key));
  {
    auto lock = FENNDB_TRY(lock_index_buffer(engine));
    IndexBuffer& b = engine.index_buffer();
    // An update cancels a pending delete of its index; otherwise the next flush would skip the
    // dirty key and delete the file.
    b.deleted_indexes.erase(key);
    auto it = b.cached_indexes.find(key);
    // Another thread may have inserted the key during the load. Its index is then used and the
    // loaded copy dropped, since overwriting it would lose the updates it already took.
    if (it == b.cached_indexes.end()) {
      if (!loaded) loaded = FENNDB_TRY(new_field_index(field_name, converter));
      it = b.cached_indexes.emplace(key, std::move(*loaded)).first;
    }
    replace_file_values(it->second, file_key, values);
    b.dirty_indexes.insert(key);
    ++b.pending_mutations;
    ++b.total_mutations;
  }
  FENNDB_TRY(check_writable(engine));
  std::optional<FlushSnapshot> snapshot = FENNDB_TRY(take_flush_snapshot(engine, false, policy));
  if (snapshot) FENNDB_TRY(write_flush_snapshot(engine, *snapshot));
  return {};
}

EngineResult<std::optional<FlushSnapshot>> take_flush_snapshot(
    StorageEngine& engine, bool force, const std::optional<FlushPolicy>& policy) {
  auto lock = FENNDB_TRY(lock_index_buffer(engine));
  IndexBuffer& b = engine.index_buffer();
  const FlushPolicy& used = policy ? *policy : b.policy;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - b.last_flush);
  // By policy nothing is due without pending mutations. With 262,144 writes and 30 s, 5 updates
  // fall due once 30 s have passed and 262,144 at once, but 0 updates never do. A forced flush
  // also takes keys left with no mutation counted.
  const bool due = force ? (b.pending_mutations > 0 || !b.dirty_indexes.empty() ||
                            !b.deleted_indexes.empty())
                         : (b.pending_mutations > 0 && (b.pending_mutations >= used.flush_after_writes ||
                                                        elapsed >= used.flush_after));
  if (!due) return std::optional<FlushSnapshot>{};
  buffer_log()->debug(
      "Taking buffered index flush snapshot force={} pending_mutations={} dirty_indexes={} "
      "deleted_indexes={} cached_indexes={} elapsed_ms={} flush_after_writes={} flush_after_ms={}",
      force, b.pending_mutations, b.dirty_indexes.size(), b.deleted_indexes.size(),
      b.cached_indexes.size(), elapsed.count(), used.flush_after_writes, used.flush_after.count());
  // Both sets are emptied under the lock, so an update made while this snapshot is being written
  // marks its key dirty anew and goes into a later flush.
  std::set<IndexKey> dirty = std::exchange(b.dirty_indexes, {});
  std::set<IndexKey> deleted = std::exchange(b.deleted_indexes, {});
  FlushSnapshot snapshot;
  for (const IndexKey& key : dirty) {
    if (deleted.contains(key)) continue;
    auto it = b.cached_indexes.find(key);
    if (it == b.cached_indexes.end()) continue;
    if (it->second.nvt_dirty) rebuild_buckets(it->second);
    // Encoded while the mutex is held, so the bytes are a fixed copy that later updates cannot
    // change during the write.
    snapshot.writes.emplace_back(key, encode_field_index(it->second, engine.hash_len()));
    ++b.flushing_indexes[key];
  }
  snapshot.deletes.assign(deleted.begin(), deleted.end());
  // A forced flush whose dirty keys are all gone from the cache, with no deletes and nothing
  // pending, writes nothing and so is not counted.
  if (!snapshot.writes.empty() || !snapshot.deletes.empty() || b.pending_mutations > 0) {
    ++b.flush_count;
    b.index_writes += snapshot.writes.size();
    b.pending_mutations = 0;
    b.last_flush = now;
  }
  return std::optional<FlushSnapshot>(std::move(snapshot));
}

EngineResult<uint64_t> write_flush_snapshot(StorageEngine& engine, const FlushSnapshot& snapshot) {
  auto write_all = [&]() -> EngineResult<void> {
    for (const auto& [key, bytes] : snapshot.writes) FENNDB_TRY(store_index_file(engine, key, bytes));
    for (const IndexKey& key : snapshot.deletes) {
      auto gone = delete_path(engine, RequestContext::system(), index_file_path(key));
      if (!gone.ok() && !gone.error().is(EngineError::Kind::NotFound)) return std::move(gone).error();
    }
    return {};
  };
  if (auto done = write_all(); !done.ok()) {
    // The whole snapshot goes back, including keys stored before the failure; those are simply
    // written again by a later flush.
    restore_snapshot(engine, snapshot);
    return std::move(done).error();
  }
  if (auto lock = lock_index_buffer(engine); lock.ok()) end_flushing(engine.index_buffer(), snapshot);
  return static_cast<uint64_t>(snapshot.writes.size());
}

EngineResult<uint64_t> flush_index_buffer(StorageEngine& engine) {
  FENNDB_TRY(check_writable(engine));
  return flush_all(engine);
}

EngineResult<uint64_t> flush_index_buffer_after_batch(BatchIndexContext& context) {
  if (context.pending == 0) return uint64_t{0};
  StorageEngine& engine = *context.engine;
  FENNDB_TRY(check_writable(engine));
  const uint64_t written = FENNDB_TRY(flush_all(engine));
  // Reset only after the flush succeeded: on an error the early return keeps the count, so the
  // next call tries again.
  context.pending = 0;
  ++context.flushes;
  context.flushed_indexes += written;
  context.last_flush = std::chrono::steady_clock::now();
  return written;
}

IndexBufferStats index_buffer_stats(StorageEngine& engine) {
  IndexBufferStats stats;
  auto lock = lock_index_buffer(engine);
  if (!lock.ok()) return stats;
  const IndexBuffer& b = engine.index_buffer();
  std::vector<IndexSummary> all;
  all.reserve(b.cached_indexes.size());
  for (const auto& [key, index] : b.cached_indexes) {
    IndexSummary s{key, index.entries.size(), index.values.size(), estimated_index_bytes(index),
                   b.dirty_indexes.contains(key)};
    stats.total_entries += s.entries;
    stats.total_values += s.values;
    stats.estimated_bytes = saturating_add(stats.estimated_bytes, s.estimated_bytes);
    all.push_back(std::move(s));
  }
  // Equal sizes keep the map's order, which is by key, so ties do not shuffle between calls.
  std::stable_sort(all.begin(), all.end(), [](const IndexSummary& x, const IndexSummary& y) {
    return x.estimated_bytes > y.estimated_bytes;
  });
  // The totals were summed over all indexes before this cut.
  if (all.size() > 8) all.resize(8);
  stats.largest_indexes = std::move(all);
  stats.total_mutations = b.total_mutations;
  stats.flush_count = b.flush_count;
  stats.index_writes = b.index_writes;
  stats.cached_indexes = b.cached_indexes.size();
  stats.dirty_indexes = b.dirty_indexes.size();
  stats.deleted_indexes = b.deleted_indexes.size();
  stats.pending_mutations = b.pending_mutations;
  return stats;
}

EngineResult<nlohmann::json> spill_index_buffer(IndexBuffer& buffer, size_t hash_len) {
  nlohmann::json deletes = nlohmann::json::array();
  for (const IndexKey& key : buffer.deleted_indexes) deletes.push_back(key_json(key));
  nlohmann::json saves = nlohmann::json::array();
  // A copy, so the buffer's own dirty set stays as it is. Keys in flight are added because their
  // files may not be written yet; they are encoded from the current index, with the updates made
  // since the snapshot.
  std::set<IndexKey> unsaved = buffer.dirty_indexes;
  for (const auto& [key, flushes] : buffer.flushing_indexes) unsaved.insert(key);
  for (const IndexKey& key : unsaved) {
    if (buffer.deleted_indexes.contains(key)) continue;
    auto it = buffer.cached_indexes.find(key);
    if (it == buffer.cached_indexes.end()) continue;
    if (it->second.nvt_dirty) rebuild_buckets(it->second);
    nlohmann::json save = key_json(key);
    save["bytes_base64"] = {{"data", encode_base64(encode_field_index(it->second, hash_len))},
                            {"encoding", "base64"}};
    saves.push_back(std::move(save));
  }
  return nlohmann::json{{"deletes", std::move(deletes)},
                        {"dirty_saves", std::move(saves)},
                        {"format", "fenndb-index-buffer-spill-v1"},
                        {"pending_mutations", buffer.pending_mutations}};
}

}  // namespace fenndb::engine
