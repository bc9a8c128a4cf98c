/*
 * Keeps the status record behind a reader-writer lock and the two flags as atomics outside it, so
 * a shutdown check does not wait for the record.
 */
#include "update/update_state.h"

namespace fenndb::update {

records::UpdateStatus UpdateState::copy() const {
  std::shared_lock g(mu_);
  return status_;
}

void UpdateState::store(records::UpdateStatus next) {
  std::unique_lock g(mu_);
  if (next.current_version.empty()) next.current_version = status_.current_version;
  if (next.platform.empty()) next.platform = status_.platform;
  status_ = std::move(next);
}

// exchange sets the flag and returns its old value in one step, so two callers at once cannot both
// get true.
bool UpdateState::try_begin_apply() { return !applying_.exchange(true); }

void UpdateState::end_apply() { applying_.store(false); }

void UpdateState::abandon() { abandoned_.store(true); }

bool UpdateState::abandoned() const { return abandoned_.load(); }

}  // namespace fenndb::update
