// One event of an update apply and its line in the progress stream: a
// compact JSON object, keys in this order, and "\n".
//
//   {"phase":"downloading","bytes":B,"total":T}   T 0 when the length is unknown
//   {"phase":"verifying"}  {"phase":"staging"}  {"phase":"complete"}
//   {"phase":"error","message":M}
//
// The apply sends them through a ProgressChannel of kProgressCapacity; a
// full channel makes it wait, a channel whose reader left drops them.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/channel.h"

namespace fenndb::update {

struct UpdateProgress {
  enum class Phase : uint8_t { kDownloading, kVerifying, kStaging, kComplete, kError };
  Phase phase = Phase::kDownloading;
  uint64_t bytes = 0;
  uint64_t total = 0;
  std::string message;  // kError only

  static UpdateProgress downloading(uint64_t bytes, uint64_t total) { return {Phase::kDownloading, bytes, total, {}}; }
  static UpdateProgress of(Phase phase) { return {phase, 0, 0, {}}; }
  static UpdateProgress error(std::string message) { return {Phase::kError, 0, 0, std::move(message)}; }
  bool operator==(const UpdateProgress&) const = default;
};

inline constexpr size_t kProgressCapacity = 32;
using ProgressChannel = sync::Channel<UpdateProgress>;

std::string update_progress_line(const UpdateProgress& event);

}  // namespace fenndb::update
