// UpdateState: the process's one update status record, shared by the
// start-up check, the update routes and the apply, with the two flags the
// routes need: an apply under way, and the shutdown that abandons every
// check and download still running.
//
// Readers take a copy; a check replaces the whole record when it ends, so
// the last check to end wins (store keeps the current version and platform
// when the new record leaves them empty).
//
// Thread safety: every member may be called from any thread; the record's
// lock is held only to copy or replace it.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "records/update_records.h"

namespace fenndb::update {

class UpdateState {
 public:
  UpdateState() : status_(records::initial_update_status()) {}

  records::UpdateStatus copy() const;
  void store(records::UpdateStatus next);

  // False while another apply holds it; the holder ends it with end_apply
  // (a successful apply ends with the process instead).
  bool try_begin_apply();
  void end_apply();

  // From the start of shutdown on, checks and downloads stop at their next
  // look (HttpRequest::keep_going) and nothing of theirs is stored.
  void abandon();
  bool abandoned() const;

 private:
  mutable std::shared_mutex mu_;
  records::UpdateStatus status_;  // guarded by mu_
  std::atomic<bool> applying_{false};
  std::atomic<bool> abandoned_{false};
};

}  // namespace fenndb::update
