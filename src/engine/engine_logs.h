// The engine's named loggers, each shared by every source that logs under
// its name (one definition each, so that sources compiled together in one
// batch do not define it twice).
#pragma once

#include "platform/log.h"

namespace fenndb::engine {

inline auto& engine_log() {
  static auto logger = log::get("fenndb::engine::storage_engine");
  return logger;
}

inline auto& kv_log() {
  static auto logger = log::get("fenndb::engine::disk_kv_store");
  return logger;
}

inline auto& ops_log() {
  static auto logger = log::get("fenndb::engine::directory_ops");
  return logger;
}

}  // namespace fenndb::engine
