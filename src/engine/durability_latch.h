// The durability latch: after a serious durability failure (a failed log
// sync, hot-tail write or header rewrite) the engine refuses every write for
// the rest of its handle's life. It is an optional reason text under its own
// mutex; empty means writable. It is not stored in the file: a reopened
// database starts writable.
//
// Thread safety: every method may be called from any thread; the mutex is
// held only to read or set the text.
#pragma once

#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "engine/lock_utils.h"

namespace fenndb::engine {

class DurabilityLatch {
 public:
  DurabilityLatch() = default;
  DurabilityLatch(const DurabilityLatch&) = delete;
  DurabilityLatch& operator=(const DurabilityLatch&) = delete;

  // check_not_latched: the latch reason, or none while writable. A poisoned
  // mutex reads as not latched.
  std::optional<std::string> reason();

  // Sets the reason when none is set yet. True only for the call that set
  // it: the one that then writes the emergency spill. A poisoned mutex sets
  // nothing and answers false.
  bool latch(std::string reason);

  // What a write operation returns once latched: DurabilityFailure
  // "database is read-only after serious durability failure: {reason}".
  EngineResult<void> check_writable();

  void TEST_poison() { mu_.TEST_poison(); }

 private:
  PoisonMutex mu_;
  std::optional<std::string> reason_;  // guarded by mu_; set once, never cleared
};

// The error of a write refused by the latch.
EngineError read_only_error(const std::string& reason);

inline std::optional<std::string> check_not_latched(DurabilityLatch& latch) {
  return latch.reason();
}

}  // namespace fenndb::engine
