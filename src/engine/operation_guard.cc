#include "engine/operation_guard.h"

#include <atomic>
#include <chrono>

namespace fenndb::engine {

uint64_t new_engine_identity() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

OperationGuard::~OperationGuard() {
  if (ops_ != nullptr) ops_->release(*this);
}

EngineResult<OperationGuard> ActiveOperations::enter(std::string_view label) {
  bool nested = ThreadList::contains(identity_);
  ThreadList::add(identity_);
  if (nested) return OperationGuard(this, label, false);

  auto lock = mu_.lock();
  if (!lock.ok()) {
    ThreadList::remove_one(identity_);
    return std::move(lock).error();
  }
  if (shutting_down_) {
    ThreadList::remove_one(identity_);
    return EngineError::shutting_down();
  }
  ++active_operations_;
  ++operations_[label];
  return OperationGuard(this, label, true);
}

OperationGuard ActiveOperations::enter_nested(std::string_view label) {
  ThreadList::add(identity_);
  return OperationGuard(this, label, false);
}

void ActiveOperations::release(const OperationGuard& guard) {
  ThreadList::remove_one(identity_);
  if (!guard.counted_) return;
  auto lock = mu_.lock();
  if (!lock.ok()) return;  // poisoned: the counts stay, shutdown waits out its deadline
  if (active_operations_ > 0) --active_operations_;
  // A label that reaches 0 stays in the map (the snapshot leaves it out), so
  // that the next operation under it allocates nothing.
  auto it = operations_.find(guard.label_);
  if (it != operations_.end() && it->second > 0) --it->second;
  if (active_operations_ == 0) operations_idle_.notify_all();
}

void ActiveOperations::begin_shutdown() {
  auto lock = mu_.lock();
  if (!lock.ok()) return;
  shutting_down_ = true;
  if (active_operations_ == 0) operations_idle_.notify_all();
}

ActiveOperationsSnapshot ActiveOperations::wait_for_active_operations(uint64_t seconds) {
  // Bounded so that the deadline stays representable; a century is forever here.
  constexpr uint64_t kMaxWaitSeconds = 100ull * 365 * 24 * 3600;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kMaxWaitSeconds));
  auto lock = mu_.lock();
  if (!lock.ok()) return poisoned_snapshot();
  while (active_operations_ > 0) {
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

ActiveOperationsSnapshot ActiveOperations::snapshot_locked() const {
  ActiveOperationsSnapshot s;
  for (const auto& [label, count] : operations_) {
    if (count > 0) s.operations.emplace_back(label, count);
  }
  s.active_operations = active_operations_;
  s.shutting_down = shutting_down_;
  return s;
}

}  // namespace fenndb::engine
