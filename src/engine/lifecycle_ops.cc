/*
 * Joins the lifecycle document's text form to the engine's file store, reading and writing it at
 * one path.
 */
#include "engine/lifecycle_ops.h"

#include <string>

#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/request_context.h"
#include "platform/bytes.h"

namespace fenndb::engine {

LifecycleConfig load_lifecycle_config(StorageEngine& engine) {
  EngineResult<Bytes> content = read_file_to_bytes(engine, kLifecycleConfigPath);
  // Read errors of all kinds end here, before the parser, so its warning concerns only content
  // that was read.
  if (!content.ok()) return LifecycleConfig{};
  return lifecycle_config_or_defaults(*content);
}

EngineResult<void> save_lifecycle_config(StorageEngine& engine, const LifecycleConfig& config) {
  const std::string text = encode_lifecycle_config(config);
  FENNDB_TRY(store_file(engine, RequestContext::system(), kLifecycleConfigPath, as_bytes(text),
                        "application/json"));
  return {};
}

}  // namespace fenndb::engine
