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

}  // namespace fenndb::engine
