// The activity records of passes and failures: their one-line summaries
// ("Received 3 files (1.25 MB) · 10 unchanged · 2.4s · 533 KB/s"), the
// storing builders (into the ActivityLog) and the publishing builders (a
// "sync_activity" event on the application bus), and the completion lines
// of a replication pass in the log.
//
// A storing and a publishing call for one pass make two records with their
// own ids and times and otherwise equal fields.
//
// Thread safety: pure builders; the store and the bus are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/client_error.h"
#include "client/event_bus.h"
#include "records/activity_records.h"
#include "sync/activity.h"
#include "sync/replication.h"

namespace fenndb::sync {

std::string summarize_pull(const PullResult& r);
std::string summarize_push(const PushResult& r);
std::string summarize_sync(const ReplicationResult& r);

// The most errors one record keeps; past them it ends with
// "... and {n} more errors" (the counts and summaries stay exact).
inline constexpr size_t kKeptErrors = 100;

// Records with a new id and the current time; event_type "pull", "push",
// "full_sync", "error".
records::SyncEvent pull_activity_event(std::string_view id, std::string_view name, const PullResult& r);
records::SyncEvent push_activity_event(std::string_view id, std::string_view name, const PushResult& r);
records::SyncEvent sync_activity_event(std::string_view id, std::string_view name, const ReplicationResult& r);
records::SyncEvent error_activity_event(std::string_view id, std::string_view name, std::string_view notice);

client::ClientResult<void> log_pull_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                             const PullResult& r);
client::ClientResult<void> log_push_pass_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                                  const PushResult& r);
client::ClientResult<void> log_sync_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                             const ReplicationResult& r);
client::ClientResult<void> log_error_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                              std::string_view notice);

// Sends the record compact as a "sync_activity" event; a send with nobody
// listening is dropped. A null bus sends nothing.
void publish_sync_event(const std::shared_ptr<client::EventBus>& bus, const records::SyncEvent& event);
void publish_pull_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                           std::string_view name, const PullResult& r);
void publish_push_pass_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                                std::string_view name, const PushResult& r);
void publish_sync_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                           std::string_view name, const ReplicationResult& r);
void publish_error_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                            std::string_view name, std::string_view notice);

// The info lines of a successful pass: "pull for '{}': pulled=..." and
// "push for '{}': pushed=..." only when a count other than skipped is not
// zero; log_sync_completed writes "sync completed for '{}': {summary}" first.
void log_pull_counts(std::string_view name, const PullResult& r);
void log_push_counts(std::string_view name, const PushResult& r);
void log_sync_completed(std::string_view name, const ReplicationResult& r);

}  // namespace fenndb::sync
