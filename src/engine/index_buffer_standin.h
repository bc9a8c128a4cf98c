// STAND-IN for the field-indexing layer's index buffer and its batch hooks,
// until field indexing exists. The engine owns one field-index buffer behind its own mutex, flushes
// it first at shutdown and saves it in an emergency spill. Nothing can add a
// field-index mutation yet, so this buffer is always empty: flushing it only
// applies the durability latch, and its spill snapshot has all counts 0 (the
// spill then writes no index-buffer.json). The field-indexing layer replaces
// this header with the real buffer under the same names.
//
// The batch commit's hooks (BatchIndexContext, index_stored_file and the
// flushes) are here under their final names; with no index configuration
// there is nothing to index, so they do nothing.
//
// Thread safety: IndexBuffer is guarded by the engine's field-index buffer
// mutex; the functions here take no lock. A BatchIndexContext belongs to the
// batch commit that made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/durability_latch.h"
#include "engine/engine_error.h"

namespace fenndb::engine {

// The buffered state of the field indexes. Empty: no mutation can be buffered
// before field indexing exists.
struct IndexBuffer {
  size_t pending_mutations() const { return 0; }
};

// new_index_buffer: the empty buffer that creation and opening put into the
// engine.
inline IndexBuffer new_index_buffer() { return IndexBuffer{}; }

// flush_index_buffer: on a latched engine DurabilityFailure "database is
// read-only after serious durability failure: {reason}"; otherwise there is
// nothing to write.
EngineResult<void> flush_index_buffer(IndexBuffer& buffer, DurabilityLatch& latch);

// spill_index_buffer: the snapshot object of the emergency spill:
// {"format": "fenndb-index-buffer-spill-v1", "pending_mutations": 0,
//  "dirty_saves": [], "deletes": []}. Changes nothing; never fails here.
EngineResult<nlohmann::json> spill_index_buffer(const IndexBuffer& buffer, size_t hash_len);

class StorageEngine;

// When buffered index updates are written out.
struct FlushPolicy {
  uint64_t flush_after_writes = 0;
  std::chrono::milliseconds flush_after{0};
};

// A batch commit's policy: 262,144 updates or 300 seconds.
inline constexpr FlushPolicy kBatchFlushPolicy{262144, std::chrono::seconds(300)};

// The field-indexing state of one batch commit.
struct BatchIndexContext {
  uint64_t pending = 0;          // updates since the last flush
  uint64_t indexed = 0;          // updates of the batch
  uint64_t flushes = 0;          // flushes this context made
  uint64_t flushed_indexes = 0;  // index files those flushes wrote
  StorageEngine* engine = nullptr;
  FlushPolicy policy = kBatchFlushPolicy;
  std::chrono::steady_clock::time_point last_flush;  // the batch's start at first
};

// index_stored_file: adds the field-index updates of one stored file to the
// batch's buffer. Nothing can configure an index yet, so there are none.
EngineResult<void> index_stored_file(StorageEngine& engine, std::string_view path,
                                     BatchIndexContext& context);

// flush_index_buffer_after_batch: writes the batch's buffered updates when
// it has any; returns the number of index files written (none yet).
EngineResult<uint64_t> flush_index_buffer_after_batch(BatchIndexContext& context);

// flush_index_updates: applies what a batch commit left buffered; its report
// is not used. Nothing to apply yet.
void flush_index_updates(StorageEngine& engine);

}  // namespace fenndb::engine
