// Operation guards: every public engine operation opens one under its label
// (its own name, such as "store_entry") so that shutdown can refuse new
// operations and wait for the running ones.
//
// A guard is *counted* when it is the outermost operation of its thread on
// that engine, and *nested* when the thread already has an operation open on
// it (an operation calling another). Nested guards count nothing and are
// admitted during shutdown, so one call from outside is counted exactly once
// and shutdown can call engine operations itself.
//
// The engine owns one ActiveOperations; it carries the engine's identity for
// the per-thread lists. Thread safety: ActiveOperations may be used from any
// thread; an OperationGuard must be released on the thread that opened it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_error.h"
#include "engine/lock_utils.h"

namespace fenndb::engine {

// A fresh identity, never handed out twice in this process. The engine's
// per-thread lists (operations, head lock) key on it rather than on an
// address, which a later engine could reuse.
uint64_t new_engine_identity();

// The identities a thread has open, once per open guard. `Tag` gives each use
// (operations, head lock) its own list. Private to the thread; no lock.
template <class Tag>
class ThreadIdentityList {
 public:
  static bool contains(uint64_t id) {
    for (uint64_t x : list())
      if (x == id) return true;
    return false;
  }
  static void add(uint64_t id) { list().push_back(id); }
  // Removes the most recent occurrence; does nothing when there is none.
  static void remove_one(uint64_t id) {
    auto& l = list();
    for (size_t i = l.size(); i-- > 0;) {
      if (l[i] == id) {
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

 private:
  static std::vector<uint64_t>& list() {
    thread_local std::vector<uint64_t> ids;
    return ids;
  }
};

// What shutdown reports about the operations still open.
struct ActiveOperationsSnapshot {
  std::vector<std::pair<std::string, uint64_t>> operations;  // ascending byte order of label
  uint64_t active_operations = 0;
  bool shutting_down = false;
  bool operator==(const ActiveOperationsSnapshot&) const = default;
};

class ActiveOperations;

// Open while its operation runs; released (bookkeeping undone) when destroyed.
// Release cannot fail. Move-only.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept
      : ops_(std::exchange(other.ops_, nullptr)),
        label_(other.label_),
        slot_(other.slot_),
        counted_(other.counted_) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

  bool counted() const { return counted_; }
  std::string_view label() const { return label_; }

 private:
  friend class ActiveOperations;
  OperationGuard(ActiveOperations* ops, std::string_view label, size_t slot, bool counted)
      : ops_(ops), label_(label), slot_(slot), counted_(counted) {}

  ActiveOperations* ops_;
  std::string_view label_;
  size_t slot_;  // where the guard is counted
  bool counted_;
};

// The record of open operations of one engine, with its condition variable
// `operations_idle`. States: open (new operations admitted), then, once
// begin_shutdown ran, shutting down (only nested operations admitted); there
// is no way back.
//
// Counting takes no lock: each label has a counter per shard, a thread
// counts in its own shard (so lookups on many threads do not share a cache
// line), and shutdown sums them. Entering raises the count before it reads
// the shutting-down flag, and begin_shutdown sets the flag before it reads
// the counts, so an operation is either refused or seen by the wait.
class ActiveOperations {
 public:
  ActiveOperations();
  ActiveOperations(const ActiveOperations&) = delete;
  ActiveOperations& operator=(const ActiveOperations&) = delete;

  uint64_t identity() const { return identity_; }

  // Opens a guard for `label`. REQUIRES: `label` outlives this record (the
  // engine's labels are string literals).
  // Nested when this thread already has a guard of this engine open; else
  // counted. Fails with ShuttingDown once shutdown began, or with the
  // poisoned-lock IoError; a failure leaves no trace.
  EngineResult<OperationGuard> enter(std::string_view label);

  // A nested guard, whatever the state: shutdown holds one for its whole run
  // so that the operations it calls on its thread are neither counted nor
  // refused.
  OperationGuard enter_nested(std::string_view label);

  // Sets shutting_down and wakes the waiters when nothing is open. A poisoned
  // mutex changes nothing.
  void begin_shutdown();

  // Waits until no counted operation is open or `seconds` have passed (0:
  // does not wait; huge values are bounded), then returns the snapshot.
  ActiveOperationsSnapshot wait_for_active_operations(uint64_t seconds);

  // The record as it stands. A poisoned mutex gives no operations, count 0
  // and shutting_down true.
  ActiveOperationsSnapshot snapshot();

  void TEST_poison() { mu_.TEST_poison(); }

 private:
  friend class OperationGuard;
  void release(const OperationGuard& guard);
  // Lowers the count of `slot` (kOverflow: the label map) and wakes a
  // waiter when one may be waiting.
  void count_down(std::string_view label, size_t slot);
  // The slot counting `label`, taken on its first use; kOverflow once
  // every slot is taken.
  size_t slot_of(std::string_view label);
  size_t take_slot(std::string_view label);
  ActiveOperationsSnapshot snapshot_locked() const;
  uint64_t active_locked() const;
  static ActiveOperationsSnapshot poisoned_snapshot() { return {{}, 0, true}; }

  struct ListTag {};
  using ThreadList = ThreadIdentityList<ListTag>;

  static constexpr size_t kSlots = 32;
  static constexpr size_t kShards = 8;
  static constexpr size_t kOverflow = kSlots;
  // A label's identity is its literal (address and length); the snapshot
  // adds up slots whose labels read the same. `size` is written once,
  // before `data` is published.
  struct Label {
    std::atomic<const char*> data{nullptr};
    size_t size = 0;
  };
  struct alignas(64) Shard {
    std::atomic<uint64_t> counts[kSlots];
  };

  // Constant after construction.
  const uint64_t identity_;

  PoisonMutex mu_;
  std::condition_variable operations_idle_;  // waits on mu_
  Label labels_[kSlots];                     // taken under mu_, read without it
  Shard shards_[kShards];
  std::atomic<bool> shutting_down_{false};  // set under mu_
  std::atomic<uint64_t> waiters_{0};        // threads in wait_for_active_operations
  // Guarded by mu_: the labels no slot was left for.
  std::map<std::string_view, uint64_t> overflow_;  // label -> count; 0 reads as absent
};

// enter_operation (engine, label): ActiveOperations::enter of the engine's
// record.
inline EngineResult<OperationGuard> enter_operation(ActiveOperations& ops, std::string_view label) {
  return ops.enter(label);
}

}  // namespace fenndb::engine
