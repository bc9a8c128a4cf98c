// STAND-IN for the field-indexing layer's index buffer, until field indexing
// exists. The engine owns one field-index buffer behind its own mutex, flushes
// it first at shutdown and saves it in an emergency spill. Nothing can add a
// field-index mutation yet, so this buffer is always empty: flushing it only
// applies the durability latch, and its spill snapshot has all counts 0 (the
// spill then writes no index-buffer.json). The field-indexing layer replaces
// this header with the real buffer under the same names.
//
// Thread safety: IndexBuffer is guarded by the engine's field-index buffer
// mutex; the functions here take no lock.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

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

}  // namespace fenndb::engine
