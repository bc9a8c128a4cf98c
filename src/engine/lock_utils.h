// Locks that remember a holder who failed inside.
//
// C++ locks have no poisoning. The engine's rule is that a lock whose holder
// unwound with an exception must not be trusted afterwards: whatever it
// guards may be half-changed. PoisonMutex and PoisonSharedMutex emulate that
// cheaply: a guard destroyed while an exception unwinds past it (one that
// began after the guard was taken) marks its lock poisoned, and every later
// lock() fails with EngineError::poisoned_lock(). A poisoned lock stays
// poisoned for the life of the object.
//
// A guard taken and released inside a destructor that runs during unwinding
// does not poison: the count of uncaught exceptions is the same at both ends.
//
// Thread safety: the locks are shared between threads; a guard belongs to the
// thread that took it and must be released there.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "engine/engine_error.h"
#include "platform/result.h"

namespace fenndb::engine {

// Why a try_lock did not take the lock.
enum class TryLockError : uint8_t {
  WouldBlock,  // another holder has it (poisoned or not)
  Poisoned,    // free, but a holder failed inside; not held on return
};

// "try_lock failed because the operation would block" or
// "poisoned lock: another task failed inside".
const char* try_lock_error_text(TryLockError e);

// Holds one lock (`NativeLock` is std::unique_lock or std::shared_lock);
// releasing it during unwinding poisons the lock's flag. Move-only.
template <class NativeLock>
class PoisonGuard {
 public:
  PoisonGuard(std::atomic<bool>* poisoned, NativeLock lock)
      : poisoned_(poisoned), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&& other) noexcept
      : poisoned_(other.poisoned_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
    other.poisoned_ = nullptr;
  }
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (poisoned_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
      poisoned_->store(true, std::memory_order_release);
    }
  }

  // The underlying lock, for condition-variable waits. The caller must hold it
  // again when the guard is destroyed.
  NativeLock& native() { return lock_; }

 private:
  std::atomic<bool>* poisoned_;
  NativeLock lock_;
  int exceptions_;
};

// A mutex with poisoning.
class PoisonMutex {
 public:
  using Guard = PoisonGuard<std::unique_lock<std::mutex>>;

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is held. Fails with EngineError::poisoned_lock(),
  // the lock released again, when it is poisoned.
  EngineResult<Guard> lock();
  // Takes the lock only when it is free and not poisoned.
  Result<Guard, TryLockError> try_lock();

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the lock as if a holder had failed inside.
  void TEST_poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// A reader-writer lock with poisoning. Any holder, reader or writer, that
// unwinds poisons it.
class PoisonSharedMutex {
 public:
  using ReadGuard = PoisonGuard<std::shared_lock<std::shared_mutex>>;
  using WriteGuard = PoisonGuard<std::unique_lock<std::shared_mutex>>;

  PoisonSharedMutex() = default;
  PoisonSharedMutex(const PoisonSharedMutex&) = delete;
  PoisonSharedMutex& operator=(const PoisonSharedMutex&) = delete;

  // As PoisonMutex::lock, for shared (read) or exclusive (write) access.
  EngineResult<ReadGuard> lock_read();
  EngineResult<WriteGuard> lock_write();
  Result<ReadGuard, TryLockError> try_lock_read();
  Result<WriteGuard, TryLockError> try_lock_write();

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void TEST_poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace fenndb::engine
