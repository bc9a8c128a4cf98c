/*
 * Checks mutex wrappers that become poisoned when a holder leaves by an exception, so that later
 * lockers get an error instead of half-changed data. Locking returns a result holding either a
 * guard or an error, and the guard decides in its destructor whether to poison. The tests cover a
 * normal release, a failure under the lock, guards used while another exception is already
 * unwinding, and guards that were moved. The try variants must also tell a poisoned lock from one
 * that is merely held.
 */
#include "engine/lock_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace fenndb::engine {
namespace {

// Holds the lock while an exception unwinds past the guard.
template <class Lock>
void fail_inside(Lock lock) {
  // The exception is caught here, after the guard's destructor has run, so the caller can go on
  // and look at the lock's state.
  try {
    auto guard = lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, HolderThatUnwindsPoisonsTheLock) {
  PoisonMutex mu;
  {
    auto g = mu.lock();
    ASSERT_TRUE(g.ok());
  }  // a normal release poisons nothing
  EXPECT_FALSE(mu.poisoned());

  // The lambda returns the lock's result directly, so the guard lives in fail_inside and is
  // destroyed by its unwinding.
  fail_inside([&] { return mu.lock(); });
  EXPECT_TRUE(mu.poisoned());
  auto again = mu.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "IO error: poisoned lock: another task failed inside");
  EXPECT_EQ(again.error().io_error().kind, IoErrorKind::Other);
  // The refused lock was released again: a try_lock sees it free but poisoned.
  auto t = mu.try_lock();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), TryLockError::Poisoned);
}

TEST(PoisonMutex, TryLockOnAHeldLockWouldBlock) {
  PoisonMutex mu;
  auto held = mu.lock();
  ASSERT_TRUE(held.ok());
  // The attempt comes from a second thread because trying a standard mutex again on the thread
  // that holds it is undefined behaviour. Joining at once keeps held alive during the attempt.
  std::thread([&] {
    auto t = mu.try_lock();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), TryLockError::WouldBlock);
    EXPECT_STREQ(try_lock_error_text(t.error()),
                 "try_lock failed because the operation would block");
  }).join();
}

// The engine releases guards in destructors, which may run while an unrelated
// exception unwinds; a lock taken and released there must stay healthy.
TEST(PoisonMutex, LockTakenAndReleasedDuringUnwindingDoesNotPoison) {
  PoisonMutex mu;
  struct LocksInDestructor {
    PoisonMutex& mu;
    // An exception is already in flight when this guard is made, and no new one starts before it
    // is released. Seeing an exception at release is therefore not enough to poison; it must have
    // begun while the guard was held.
    ~LocksInDestructor() { auto g = mu.lock(); }
  };
  try {
    LocksInDestructor d{mu};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.poisoned());
  EXPECT_TRUE(mu.lock().ok());
}

TEST(PoisonSharedMutex, ReadersShareWritersExclude) {
  PoisonSharedMutex rw;
  auto r1 = rw.lock_read();
  ASSERT_TRUE(r1.ok());
  // With r1 held, a second reader gets in and a writer does not. The reader's guard is a
  // temporary, gone before the write attempt, so it is r1 that blocks the writer.
  std::thread([&] {
    EXPECT_TRUE(rw.try_lock_read().ok());
    auto w = rw.try_lock_write();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), TryLockError::WouldBlock);
  }).join();
}

TEST(PoisonSharedMutex, ReaderOrWriterThatUnwindsPoisons) {
  // A failing reader poisons just like a writer, and the poison then refuses readers and writers
  // alike.
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    PoisonSharedMutex rw;
    if (writer)
      fail_inside([&] { return rw.lock_write(); });
    else
      fail_inside([&] { return rw.lock_read(); });
    EXPECT_TRUE(rw.poisoned());
    EXPECT_FALSE(rw.lock_read().ok());
    EXPECT_FALSE(rw.lock_write().ok());
    auto t = rw.try_lock_write();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), TryLockError::Poisoned);
  }
}

TEST(PoisonGuard, GuardMovedOutOfItsResultStillPoisons) {
  PoisonMutex mu;
  try {
    auto r = mu.lock();
    ASSERT_TRUE(r.ok());
    // Moves the guard out, so r is left with an emptied one. The lock must be released and
    // poisoned once, by g, which is destroyed first as the exception unwinds.
    PoisonMutex::Guard g = std::move(r).value();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.poisoned());
}

}  // namespace
}  // namespace fenndb::engine
