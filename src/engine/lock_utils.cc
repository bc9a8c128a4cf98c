/*
 * Implements the lock operations of both poisoning locks through two helpers. Each operation
 * builds the standard lock object, blocking or with try_to_lock, and passes it to checked or
 * checked_try, which reads the poison flag and wraps the lock in a guard. Nothing here sets the
 * flag: the guard's destructor does, and the acquire loads here pair with its release store.
 */
#include "engine/lock_utils.h"

namespace fenndb::engine {
namespace {

// Takes `native` (already locked or not), then refuses it when poisoned. The
// poison check comes after the lock so that a holder who poisoned it while we
// waited is seen.
template <class Guard, class NativeLock>
EngineResult<Guard> checked(std::atomic<bool>& poisoned, NativeLock native) {
  // Returning here destroys `native`, which releases the lock, so a refused caller holds nothing.
  if (poisoned.load(std::memory_order_acquire)) return EngineError::poisoned_lock();
  return Guard(&poisoned, std::move(native));
}

template <class Guard, class NativeLock>
Result<Guard, TryLockError> checked_try(std::atomic<bool>& poisoned, NativeLock native) {
  // Ownership is tested first, so a poisoned lock that another thread holds reports WouldBlock.
  if (!native.owns_lock()) return unexpected(TryLockError::WouldBlock);
  if (poisoned.load(std::memory_order_acquire)) return unexpected(TryLockError::Poisoned);
  return Guard(&poisoned, std::move(native));
}

}  // namespace

const char* try_lock_error_text(TryLockError e) {
  switch (e) {
    case TryLockError::WouldBlock:
      return "try_lock failed because the operation would block";
    case TryLockError::Poisoned:
      return "poisoned lock: another task failed inside";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "try_lock failed";
}

EngineResult<PoisonMutex::Guard> PoisonMutex::lock() {
  return checked<Guard>(poisoned_, std::unique_lock<std::mutex>(mu_));
}

Result<PoisonMutex::Guard, TryLockError> PoisonMutex::try_lock() {
  return checked_try<Guard>(poisoned_, std::unique_lock<std::mutex>(mu_, std::try_to_lock));
}

EngineResult<PoisonSharedMutex::ReadGuard> PoisonSharedMutex::lock_read() {
  return checked<ReadGuard>(poisoned_, std::shared_lock<std::shared_mutex>(mu_));
}

EngineResult<PoisonSharedMutex::WriteGuard> PoisonSharedMutex::lock_write() {
  return checked<WriteGuard>(poisoned_, std::unique_lock<std::shared_mutex>(mu_));
}

Result<PoisonSharedMutex::ReadGuard, TryLockError> PoisonSharedMutex::try_lock_read() {
  return checked_try<ReadGuard>(poisoned_,
                                std::shared_lock<std::shared_mutex>(mu_, std::try_to_lock));
}

Result<PoisonSharedMutex::WriteGuard, TryLockError> PoisonSharedMutex::try_lock_write() {
  return checked_try<WriteGuard>(poisoned_,
                                 std::unique_lock<std::shared_mutex>(mu_, std::try_to_lock));
}

}  // namespace fenndb::engine
