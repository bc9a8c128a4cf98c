#include "engine/operation_guard.h"

#include <atomic>
#include <chrono>

namespace fenndb::engine {

uint64_t new_engine_identity() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The shard this thread counts in: threads take shards in turn.
size_t this_thread_shard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard % shards;
}

// Where the probe for a label's slot starts: its literal's address, mixed.
size_t slot_hash(const char* data) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(data) * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

OperationGuard::~OperationGuard() {
  if (ops_ != nullptr) ops_->release(*this);
}

ActiveOperations::ActiveOperations() : identity_(new_engine_identity()) {
  for (Shard& shard : shards_) {
    for (std::atomic<uint64_t>& count : shard.counts) count.store(0, std::memory_order_relaxed);
  }
}

size_t ActiveOperations::slot_of(std::string_view label) {
  const size_t start = slot_hash(label.data());
  for (size_t i = 0; i < kSlots; ++i) {
    Label& l = labels_[(start + i) % kSlots];
    const char* data = l.data.load(std::memory_order_acquire);
    if (data == nullptr) return take_slot(label);
    if (data == label.data() && l.size == label.size()) return (start + i) % kSlots;
  }
  return kOverflow;
}

size_t ActiveOperations::take_slot(std::string_view label) {
  auto lock = mu_.lock();
  if (!lock.ok()) return kOverflow;  // the overflow path reports the poisoned lock
  const size_t start = slot_hash(label.data());
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t at = (start + i) % kSlots;
    Label& l = labels_[at];
    const char* data = l.data.load(std::memory_order_relaxed);
    if (data == nullptr) {
      l.size = label.size();
      l.data.store(label.data(), std::memory_order_release);
      return at;
    }
    if (data == label.data() && l.size == label.size()) return at;
  }
  return kOverflow;
}

EngineResult<OperationGuard> ActiveOperations::enter(std::string_view label) {
  bool nested = ThreadList::contains(identity_);
  ThreadList::add(identity_);
  if (nested) return OperationGuard(this, label, kOverflow, false);

  if (mu_.poisoned()) {
    ThreadList::remove_one(identity_);
    return EngineError::poisoned_lock();
  }
  const size_t slot = slot_of(label);
  if (slot == kOverflow) {
    auto lock = mu_.lock();
    if (!lock.ok()) {
      ThreadList::remove_one(identity_);
      return std::move(lock).error();
    }
    if (shutting_down_.load(std::memory_order_relaxed)) {
      ThreadList::remove_one(identity_);
      return EngineError::shutting_down();
    }
    ++overflow_[label];
    return OperationGuard(this, label, kOverflow, true);
  }
  // Counted first, the flag read after (both sequentially consistent):
  // begin_shutdown sets the flag before it reads the counts.
  shards_[this_thread_shard(kShards)].counts[slot].fetch_add(1, std::memory_order_seq_cst);
  if (shutting_down_.load(std::memory_order_seq_cst)) {
    count_down(label, slot);
    ThreadList::remove_one(identity_);
    return EngineError::shutting_down();
  }
  return OperationGuard(this, label, slot, true);
}

OperationGuard ActiveOperations::enter_nested(std::string_view label) {
  ThreadList::add(identity_);
  return OperationGuard(this, label, kOverflow, false);
}

void ActiveOperations::release(const OperationGuard& guard) {
  ThreadList::remove_one(identity_);
  if (!guard.counted_) return;
  // Poisoned: the counts stay, shutdown waits out its deadline.
  if (mu_.poisoned()) return;
  count_down(guard.label_, guard.slot_);
}

void ActiveOperations::count_down(std::string_view label, size_t slot) {
  if (slot == kOverflow) {
    auto lock = mu_.lock();
    if (!lock.ok()) return;
    // A label that reaches 0 stays in the map (the snapshot leaves it out).
    auto it = overflow_.find(label);
    if (it != overflow_.end() && it->second > 0) --it->second;
    if (active_locked() == 0) operations_idle_.notify_all();
    return;
  }
  // A shard's count may wrap below zero when a guard is released on another
  // thread than the one that opened it; the sums stay right.
  shards_[this_thread_shard(kShards)].counts[slot].fetch_sub(1, std::memory_order_seq_cst);
  // The count lowered first, the waiters read after: a waiter registers
  // before it reads the counts, so it either sees this count or is woken.
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  auto lock = mu_.lock();
  if (!lock.ok()) return;
  if (active_locked() == 0) operations_idle_.notify_all();
}

void ActiveOperations::begin_shutdown() {
  auto lock = mu_.lock();
  if (!lock.ok()) return;
  shutting_down_.store(true, std::memory_order_seq_cst);
  if (active_locked() == 0) operations_idle_.notify_all();
}

ActiveOperationsSnapshot ActiveOperations::wait_for_active_operations(uint64_t seconds) {
  // Bounded so that the deadline stays representable; a century is forever here.
  constexpr uint64_t kMaxWaitSeconds = 100ull * 365 * 24 * 3600;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kMaxWaitSeconds));
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<uint64_t>& waiters;
    ~Leave() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
  } leave{waiters_};
  auto lock = mu_.lock();
  if (!lock.ok()) return poisoned_snapshot();
  while (active_locked() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto status = operations_idle_.wait_until(lock->native(), deadline);
    if (mu_.poisoned()) return poisoned_snapshot();
    if (status == std::cv_status::timeout) break;
  }
  return snapshot_locked();
}

ActiveOperationsSnapshot ActiveOperations::snapshot() {
  auto lock = mu_.lock();
  if (!lock.ok()) return poisoned_snapshot();
  return snapshot_locked();
}

uint64_t ActiveOperations::active_locked() const {
  uint64_t total = 0;
  for (const Shard& shard : shards_) {
    for (const std::atomic<uint64_t>& count : shard.counts) {
      total += count.load(std::memory_order_seq_cst);
    }
  }
  for (const auto& [label, count] : overflow_) total += count;
  return total;
}

ActiveOperationsSnapshot ActiveOperations::snapshot_locked() const {
  // Slots whose labels read the same (one label written in two places)
  // are reported as one.
  std::map<std::string_view, uint64_t> open;
  uint64_t total = 0;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    const char* data = labels_[slot].data.load(std::memory_order_acquire);
    if (data == nullptr) continue;
    uint64_t count = 0;
    for (const Shard& shard : shards_) count += shard.counts[slot].load(std::memory_order_seq_cst);
    if (count == 0) continue;
    open[std::string_view(data, labels_[slot].size)] += count;
    total += count;
  }
  for (const auto& [label, count] : overflow_) {
    if (count == 0) continue;
    open[label] += count;
    total += count;
  }
  ActiveOperationsSnapshot s;
  for (const auto& [label, count] : open) s.operations.emplace_back(label, count);
  s.active_operations = total;
  s.shutting_down = shutting_down_.load(std::memory_order_seq_cst);
  return s;
}

}  // namespace fenndb::engine
