// The index buffer: every field index loaded or created since the engine
// opened, kept in memory and changed at once by each update; a flush
// encodes the dirty ones and stores them as index files. Flushes come when
// an update finds the thresholds reached (the caller's policy, else 262,144
// updates or 30 s), after a file of a batch commit by the batch's policy,
// and at shutdown. What a crash loses is what was updated since the last
// flush. After the durability latch no update or flush is accepted; the
// emergency spill exports the buffer as index-buffer.json:
//
//   {"deletes": [{"field_name", "parent", "strategy"}...],
//    "dirty_saves": [{"bytes_base64": {"data": "...", "encoding": "base64"},
//                     "field_name", "parent", "strategy"}...],
//    "format": "fenndb-index-buffer-spill-v1", "pending_mutations": n}
//
// Thread safety: the engine's index-buffer mutex guards an IndexBuffer; the
// functions here take it themselves (except spill_index_buffer, whose
// caller holds it) and never hold it while reading or writing index files.
// So two updates that miss the cache for one index may both load it: the
// first to insert wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_config.h"
#include "engine/index_store.h"
#include "engine/lock_utils.h"

namespace fenndb::engine {

class StorageEngine;

// When buffered index updates are written out.
struct FlushPolicy {
  uint64_t flush_after_writes = 0;
  std::chrono::milliseconds flush_after{0};
};

// The buffer's own policy and a batch commit's.
inline constexpr FlushPolicy kBufferFlushPolicy{262144, std::chrono::seconds(30)};
inline constexpr FlushPolicy kBatchFlushPolicy{262144, std::chrono::seconds(300)};

struct IndexBuffer {
  std::map<IndexKey, FieldIndex> cached_indexes;  // never evicted
  std::set<IndexKey> dirty_indexes;
  std::set<IndexKey> deleted_indexes;
  // Dirty keys a flush took and has not finished writing, with how many
  // flushes hold each: still only in memory, so the spill exports them.
  std::map<IndexKey, uint32_t> flushing_indexes;
  uint64_t pending_mutations = 0;
  uint64_t total_mutations = 0;
  uint64_t flush_count = 0;
  uint64_t index_writes = 0;
  FlushPolicy policy = kBufferFlushPolicy;
  std::chrono::steady_clock::time_point last_flush;

  // Tests: the next this many index-file stores of a flush fail.
  uint32_t TEST_failing_stores = 0;
};

IndexBuffer new_index_buffer();

// What one flush writes and removes.
struct FlushSnapshot {
  std::vector<std::pair<IndexKey, Bytes>> writes;
  std::vector<IndexKey> deletes;
};

// The field-indexing state of one batch commit.
struct BatchIndexContext {
  uint64_t pending = 0;          // updates since the context's last flush
  uint64_t indexed = 0;          // updates of the batch
  uint64_t flushes = 0;          // flushes this context made
  uint64_t flushed_indexes = 0;  // index files those flushes wrote
  StorageEngine* engine = nullptr;
  FlushPolicy policy = kBatchFlushPolicy;
  std::chrono::steady_clock::time_point last_flush;  // the batch's start at first
  // Directories whose configuration failed to load in this batch: the batch
  // holds the write lock, so they would fail again.
  FailedConfigLoads failed_configs;
  // Indexing-log lines per configuration directory, appended once at the
  // end of the batch's indexing, in order.
  std::map<std::string, std::string, std::less<>> log_lines;
};

struct IndexSummary {
  IndexKey key;
  uint64_t entries = 0;
  uint64_t values = 0;
  uint64_t estimated_bytes = 0;
  bool dirty = false;
};

struct IndexBufferStats {
  std::vector<IndexSummary> largest_indexes;  // up to 8, largest first
  uint64_t total_mutations = 0;
  uint64_t flush_count = 0;
  uint64_t index_writes = 0;
  uint64_t cached_indexes = 0;
  uint64_t dirty_indexes = 0;
  uint64_t deleted_indexes = 0;
  uint64_t pending_mutations = 0;
  uint64_t total_entries = 0;
  uint64_t total_values = 0;
  uint64_t estimated_bytes = 0;
};

// IoError "poisoned lock: another task failed inside" when poisoned.
EngineResult<PoisonMutex::Guard> lock_index_buffer(StorageEngine& engine);

// One file's new values of one index, then a flush when due by `policy`.
// Errors: DurabilityFailure "database is read-only after serious durability
// failure: {}" when latched (before: nothing changed; after: the update
// stays buffered); the converter's; a poisoned lock; loading the index
// file's (before anything changed); the flush's.
EngineResult<void> buffer_index_update(StorageEngine& engine, std::string_view directory,
                                       std::string_view field_name,
                                       const IndexDefinition& definition,
                                       const std::vector<Bytes>& values, ByteView file_key,
                                       const FlushPolicy& policy);

// None when nothing is due. Takes the dirty and deleted keys out.
EngineResult<std::optional<FlushSnapshot>> take_flush_snapshot(
    StorageEngine& engine, bool force, const std::optional<FlushPolicy>& policy);

// Stores each write (stopping at the first failure, and then deleting
// nothing), then deletes each delete (NotFound counts as done). On failure
// the snapshot goes back into the buffer. Returns the files written.
EngineResult<uint64_t> write_flush_snapshot(StorageEngine& engine, const FlushSnapshot& snapshot);

// Everything buffered; DurabilityFailure when latched. REQUIRES: the
// index-buffer mutex is not held by this thread.
EngineResult<uint64_t> flush_index_buffer(StorageEngine& engine);

// Everything buffered when the context has pending updates; resets them.
EngineResult<uint64_t> flush_index_buffer_after_batch(BatchIndexContext& context);

// All zero when the buffer cannot be locked.
IndexBufferStats index_buffer_stats(StorageEngine& engine);

// REQUIRES: the caller holds the buffer's mutex. Changes nothing but stale
// buckets. "dirty_saves" also holds the indexes a flush is writing.
EngineResult<nlohmann::json> spill_index_buffer(IndexBuffer& buffer, size_t hash_len);

}  // namespace fenndb::engine
