// Helpers of the file-tree benchmarks.
#pragma once

#include <filesystem>
#include <memory>

#include "bench_util.h"
#include "engine/directory_ops.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"

namespace fenndb::bench {

// A fresh database at `path` with its root directory.
inline std::shared_ptr<engine::StorageEngine> new_tree(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto e = engine::StorageEngine::create(path);
  check(e.ok(), "create_engine");
  check(engine::ensure_root_directory(**e, engine::RequestContext::system()).ok(), "ensure_root");
  return std::move(*e);
}

}  // namespace fenndb::bench
