/*
 * Turns the counters and errors of a finished pass into a one-line summary and an activity record,
 * then hands that record to the activity log or the event bus. The summary functions render the
 * text, and the record builders wrap it with a new id, the current time and the totals. The
 * storing and publishing functions each build a record of their own; storing returns the log's
 * result to the caller, publishing returns nothing. Nothing is remembered between calls, so each
 * result depends on its arguments, the new id and the clock.
 */
#include "sync/activity_summary.h"

#include <vector>

#include <fmt/format.h>

#include "engine/engine_events.h"
#include "platform/log.h"
#include "sync/retry.h"

namespace fenndb::sync {

using records::SyncEvent;

namespace {

// The separator goes only between parts: a single part comes back unchanged and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Sets only identity, type and time. Summary, counts and errors stay as SyncEvent constructs them,
// for the calling builder to set or add to.
SyncEvent new_event(std::string_view id, std::string_view name, std::string_view type) {
  SyncEvent e;
  e.id = engine::new_uuid_v4();
  e.relationship_id = std::string(id);
  e.relationship_name = std::string(name);
  e.event_type = std::string(type);
  e.timestamp = unix_now_ms();
  return e;
}

// A record keeps the first kKeptErrors errors of its passes and the count
// of the rest: a pass over a huge folder that fails everywhere must not make
// one document of every failure.
void add_errors(std::vector<std::string>& kept, uint64_t& dropped, const std::vector<std::string>& errors) {
  // The limit applies to the record, not to one list, because a caller may pass the same `kept`
  // and `dropped` again. With 70 pull errors and then 50 push errors, the first 30 push errors
  // still fit and `dropped` ends at 20.
  for (const auto& e : errors) {
    if (kept.size() < kKeptErrors) kept.push_back(e);
    else ++dropped;
  }
}

// Call once, after the last add_errors: the closing line is itself an entry, so a shortened list
// holds kKeptErrors + 1 strings. 103 errors give 100 of them plus "... and 3 more errors"; exactly
// 100 get no closing line.
void close_errors(std::vector<std::string>& kept, uint64_t dropped) {
  if (dropped > 0)
    kept.push_back(fmt::format("... and {} more {}", format_count(dropped), dropped == 1 ? "error" : "errors"));
}

// Serves records of a single pass. A full sync cannot use it, since the errors of both its passes
// must be added before the list is closed.
SyncEvent pass_event(std::string_view id, std::string_view name, std::string_view type, std::string summary,
                     uint64_t files, uint64_t bytes, uint64_t ms, const std::vector<std::string>& errors) {
  SyncEvent e = new_event(id, name, type);
  e.summary = std::move(summary);
  e.files_affected = files;
  e.bytes_transferred = bytes;
  e.duration_ms = ms;
  uint64_t dropped = 0;
  add_errors(e.errors, dropped, errors);
  close_errors(e.errors, dropped);
  return e;
}

// Skipped and failed files are not counted as affected: 5 pulled, 2 deleted and 1 symlink give 8,
// however many failed. The summaries therefore test files_failed separately.
uint64_t pull_files(const PullResult& r) { return r.files_pulled + r.files_deleted + r.symlinks_pulled; }
uint64_t push_files(const PushResult& r) { return r.files_pushed + r.files_deleted; }

}  // namespace

std::string summarize_pull(const PullResult& r) {
  // Failures must be tested too, or a pass in which every file failed would read as if there had
  // been nothing to receive.
  if (pull_files(r) == 0 && r.files_failed == 0) {
    return fmt::format("No receive needed{}{} already current{}{}", kTextJoin,
                       format_count_noun(r.files_skipped, "file"), kTextJoin, format_duration_ms(r.duration_ms));
  }
  // Zero counts leave no part behind, but the duration is added unconditionally, so the joined
  // text is never empty.
  std::vector<std::string> parts;
  if (r.files_pulled > 0)
    parts.push_back(fmt::format("Received {} ({})", format_count_noun(r.files_pulled, "file"),
                                format_bytes(r.total_bytes, false)));
  if (r.files_deleted > 0) parts.push_back("Deleted " + format_count_noun(r.files_deleted, "local file"));
  if (r.symlinks_pulled > 0) parts.push_back("Updated " + format_count_noun(r.symlinks_pulled, "symlink"));
  if (r.files_skipped > 0) parts.push_back(format_count(r.files_skipped) + " unchanged");
  if (r.files_failed > 0) parts.push_back(format_count(r.files_failed) + " failed");
  parts.push_back(format_duration_ms(r.duration_ms));
  // format_rate may return no value; the summary then ends with the duration.
  if (auto rate = format_rate(r.total_bytes, r.duration_ms)) parts.push_back(*rate);
  return join(parts, kTextJoin);
}

std::string summarize_push(const PushResult& r) {
  if (push_files(r) == 0 && r.files_failed == 0) {
    return fmt::format("No upload needed{}{} already current{}{}", kTextJoin,
                       format_count_noun(r.files_skipped, "file"), kTextJoin, format_duration_ms(r.duration_ms));
  }
  std::vector<std::string> parts;
  if (r.files_pushed > 0) {
    // Files can be pushed without sending any bytes. Such a pass is worded as committed updates,
    // so 4 files with 0 bytes are not reported as an upload.
    if (r.total_bytes > 0) {
      parts.push_back(fmt::format("Uploaded {} ({})", format_count_noun(r.files_pushed, "file"),
                                  format_bytes(r.total_bytes, false)));
    } else {
      parts.push_back(fmt::format("Committed {} (0 B sent)", format_count_noun(r.files_pushed, "remote update")));
    }
  }
  if (r.files_deleted > 0) parts.push_back("Deleted " + format_count_noun(r.files_deleted, "remote file"));
  if (r.files_skipped > 0) parts.push_back(format_count(r.files_skipped) + " unchanged");
  if (r.files_failed > 0) parts.push_back(format_count(r.files_failed) + " failed");
  parts.push_back(format_duration_ms(r.duration_ms));
  if (auto rate = format_rate(r.total_bytes, r.duration_ms)) parts.push_back(*rate);
  return join(parts, kTextJoin);
}

std::string summarize_sync(const ReplicationResult& r) {
  // Adds the durations of the passes that ran, which is not a measured start-to-end time. 45000 ms
  // of pull and 30000 ms of push give 75000 / 60000, shown as "1.25 minutes".
  uint64_t ms = 0;
  if (r.pull) ms += r.pull->duration_ms;
  if (r.push) ms += r.push->duration_ms;
  std::string headline = fmt::format("Sync completed in {:.2f} minutes", static_cast<double>(ms) / 60000.0);
  std::vector<std::string> parts;
  if (r.pull) parts.push_back(summarize_pull(*r.pull));
  if (r.push) parts.push_back(summarize_push(*r.push));
  // Reached only when neither pass is present. A pass that ran and found nothing to do still
  // contributes its own "No ... needed" text.
  if (parts.empty()) return fmt::format("{}{}No sync work needed", headline, kTextJoin);
  // A different separator marks the border between the passes, because kTextJoin already divides
  // the parts within each.
  return fmt::format("{}{}{}", headline, kTextJoin, join(parts, " / "));
}

SyncEvent pull_activity_event(std::string_view id, std::string_view name, const PullResult& r) {
  return pass_event(id, name, "pull", summarize_pull(r), pull_files(r), r.total_bytes, r.duration_ms, r.errors);
}

SyncEvent push_activity_event(std::string_view id, std::string_view name, const PushResult& r) {
  return pass_event(id, name, "push", summarize_push(r), push_files(r), r.total_bytes, r.duration_ms, r.errors);
}

SyncEvent sync_activity_event(std::string_view id, std::string_view name, const ReplicationResult& r) {
  SyncEvent e = new_event(id, name, "full_sync");
  e.summary = summarize_sync(r);
  // One count spans both passes, so pull errors take the room first and a single closing line
  // covers whatever was left out of either.
  uint64_t dropped = 0;
  if (r.pull) {
    e.files_affected += pull_files(*r.pull);
    e.bytes_transferred += r.pull->total_bytes;
    e.duration_ms += r.pull->duration_ms;
    add_errors(e.errors, dropped, r.pull->errors);
  }
  if (r.push) {
    e.files_affected += push_files(*r.push);
    e.bytes_transferred += r.push->total_bytes;
    e.duration_ms += r.push->duration_ms;
    add_errors(e.errors, dropped, r.push->errors);
  }
  close_errors(e.errors, dropped);
  return e;
}

// The notice is both the summary and the only error entry, so readers of either field find it.
SyncEvent error_activity_event(std::string_view id, std::string_view name, std::string_view notice) {
  SyncEvent e = new_event(id, name, "error");
  e.summary = std::string(notice);
  e.errors.push_back(std::string(notice));
  return e;
}

client::ClientResult<void> log_pull_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                             const PullResult& r) {
  return log.store_activity_event(pull_activity_event(id, name, r));
}
client::ClientResult<void> log_push_pass_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                                  const PushResult& r) {
  return log.store_activity_event(push_activity_event(id, name, r));
}
client::ClientResult<void> log_sync_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                             const ReplicationResult& r) {
  return log.store_activity_event(sync_activity_event(id, name, r));
}
client::ClientResult<void> log_error_activity(ActivityLog& log, std::string_view id, std::string_view name,
                                              std::string_view notice) {
  return log.store_activity_event(error_activity_event(id, name, notice));
}

void publish_sync_event(const std::shared_ptr<client::EventBus>& bus, const SyncEvent& event) {
  if (!bus) return;
  std::string json;
  // A record that fails to serialize is still announced, with an empty payload, and the exception
  // does not reach the caller. Listeners must therefore accept an empty payload.
  try {
    json = records::sync_event_to_json(event);
  } catch (...) {
    json.clear();
  }
  bus->send(client::AppEvent{"sync_activity", std::move(json)});
}
// The record is built before the bus is checked, so a null bus saves the send but not the
// building.
void publish_pull_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                           std::string_view name, const PullResult& r) {
  publish_sync_event(bus, pull_activity_event(id, name, r));
}
void publish_push_pass_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                                std::string_view name, const PushResult& r) {
  publish_sync_event(bus, push_activity_event(id, name, r));
}
void publish_sync_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                           std::string_view name, const ReplicationResult& r) {
  publish_sync_event(bus, sync_activity_event(id, name, r));
}
void publish_error_activity(const std::shared_ptr<client::EventBus>& bus, std::string_view id,
                            std::string_view name, std::string_view notice) {
  publish_sync_event(bus, error_activity_event(id, name, notice));
}

void log_pull_counts(std::string_view name, const PullResult& r) {
  // A pass that only skipped files writes no line, while a single failure is enough to write one.
  if (r.files_pulled == 0 && r.files_deleted == 0 && r.files_failed == 0) return;
  log::get(kRunnerLogTarget)
      ->info("pull for '{}': pulled={}, deleted={}, skipped={}, failed={}", name, r.files_pulled, r.files_deleted,
             r.files_skipped, r.files_failed);
}
void log_push_counts(std::string_view name, const PushResult& r) {
  if (r.files_pushed == 0 && r.files_deleted == 0 && r.files_failed == 0) return;
  log::get(kRunnerLogTarget)
      ->info("push for '{}': pushed={}, deleted={}, skipped={}, failed={}", name, r.files_pushed, r.files_deleted,
             r.files_skipped, r.files_failed);
}
void log_sync_completed(std::string_view name, const ReplicationResult& r) {
  // Written for every completed sync, even an idle one; the count lines below follow their own
  // conditions.
  log::get(kRunnerLogTarget)->info("sync completed for '{}': {}", name, summarize_sync(r));
  if (r.pull) log_pull_counts(name, *r.pull);
  if (r.push) log_push_counts(name, *r.push);
}

}  // namespace fenndb::sync
