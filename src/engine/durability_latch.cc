/*
 * Keeps the reason of the first durability failure under a mutex, from which check_writable builds
 * the read-only error.
 */
#include "engine/durability_latch.h"

#include <fmt/format.h>

namespace fenndb::engine {

std::optional<std::string> DurabilityLatch::reason() {
  auto lock = mu_.lock();
  if (!lock.ok()) return std::nullopt;
  return reason_;
}

bool DurabilityLatch::latch(std::string reason) {
  auto lock = mu_.lock();
  // The first reason stays: after latch("a"), latch("b") returns false and later errors still name
  // "a".
  if (!lock.ok() || reason_.has_value()) return false;
  reason_ = std::move(reason);
  return true;
}

EngineResult<void> DurabilityLatch::check_writable() {
  auto r = reason();
  if (r) return read_only_error(*r);
  return {};
}

EngineError read_only_error(const std::string& reason) {
  return EngineError::durability_failure(
      fmt::format("database is read-only after serious durability failure: {}", reason));
}

}  // namespace fenndb::engine
