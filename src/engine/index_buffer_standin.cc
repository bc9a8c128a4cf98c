/*
 * Answers the batch commit's index hooks without touching storage: what varies is the latch check
 * in flush_index_buffer and the bookkeeping in the caller's BatchIndexContext, where a flush with
 * pending updates clears the count and restarts the flush clock.
 */
#include "engine/index_buffer_standin.h"

namespace fenndb::engine {

EngineResult<void> flush_index_buffer(IndexBuffer& buffer, DurabilityLatch& latch) {
  return latch.check_writable();
}

EngineResult<nlohmann::json> spill_index_buffer(const IndexBuffer& buffer, size_t hash_len) {
  return nlohmann::json{{"format", "fenndb-index-buffer-spill-v1"},
                        {"pending_mutations", buffer.pending_mutations()},
                        {"dirty_saves", nlohmann::json::array()},
                        {"deletes", nlohmann::json::array()}};
}

EngineResult<void> index_stored_file(StorageEngine& engine, std::string_view path,
                                     BatchIndexContext& context) {
  return {};
}

EngineResult<uint64_t> flush_index_buffer_after_batch(BatchIndexContext& context) {
  // With nothing pending, last_flush and flushes stay as they were.
  if (context.pending == 0) return uint64_t{0};
  context.pending = 0;
  context.last_flush = std::chrono::steady_clock::now();
  ++context.flushes;
  return uint64_t{0};
}

void flush_index_updates(StorageEngine& engine) {}

}  // namespace fenndb::engine
