// Progress of a push: activity records of the relationship (stored, then
// published as "sync_activity"), the pass's progress and heartbeat lines,
// and the slow-step line of any step that took two seconds or more.
//
// Thread safety: a PushReporter is used from the pass's thread; the store
// and the bus it points to are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_error.h"
#include "client/event_bus.h"
#include "platform/log.h"
#include "records/activity_records.h"
#include "sync/push/push_format.h"

namespace fenndb::sync {

inline constexpr std::string_view kPushLogTarget = "fenndb_client_lib::sync::push";
inline auto push_log() { return log::get(kPushLogTarget); }
inline constexpr uint64_t kPushProgressEvery = 100;
// A pass's progress lines are at debug; one that runs longer than this gets
// one info line per this much time, with its counts and rate.
inline constexpr std::chrono::milliseconds kProgressInfoEvery{5000};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// Where activity records are kept (a progress record only in memory).
class PushActivityStore {
 public:
  virtual ~PushActivityStore() = default;
  virtual client::ClientResult<void> store_activity_event(const records::SyncEvent& event) = 0;
};

// REQUIRES: store and events outlive the pass that lends the reporter.
struct PushReporter {
  std::string relationship_id;
  std::string relationship_name;
  PushActivityStore* store = nullptr;
  std::shared_ptr<client::EventBus> events;
};

int64_t unix_now_ms();
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// Builds, stores and publishes one record; never fails. Returns it (tests).
records::SyncEvent log_push_activity(const PushReporter& reporter, std::string_view event_type,
                                     std::string summary, uint64_t files, uint64_t bytes, uint64_t duration_ms,
                                     std::optional<double> percent);

// The info lines of one pass, paced by its elapsed time.
struct ProgressPace {
  uint64_t last_info_ms = 0;
  // Whether a line at `elapsed_ms` is to be at info (and records it).
  bool info_due(uint64_t elapsed_ms);
};

// Acts when processed equals total or is a positive multiple of 100: the
// activity record, and the log line at debug, or at info when `pace` says
// so ("push progress for '{}': processed={}/{}, pushed=..., {:.0f}
// entries/s").
void log_push_progress(std::string_view name, const PushReporter* reporter, const PushProgressCounts& counts,
                       ProgressPace& pace);
void log_scan_heartbeat(std::string_view name, const PushReporter* reporter, std::string text,
                        uint64_t duration_ms, std::optional<double> percent);
bool heartbeat_due(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now);

// "slow push {} for {}: count={}, total={}, duration_ms={}" (or without the
// counts when either is missing), from two whole seconds on.
void log_slow_push(std::string_view label, std::string_view subject, std::chrono::steady_clock::duration took,
                   std::optional<uint64_t> count, std::optional<uint64_t> total);
void log_slow_push_batch(std::string_view label, std::string_view subject,
                         std::chrono::steady_clock::duration took, uint64_t files, uint64_t chunks,
                         uint64_t file_bytes);

}  // namespace fenndb::sync
