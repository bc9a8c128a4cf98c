/*
 * Turns the counts and timings of a push pass into activity records and log lines. Progress and
 * heartbeat calls write their log line first and then, when a reporter was given, hand over to
 * log_push_activity, which builds one event, stores it and publishes it. The slow-step functions
 * only log. The one thing remembered between calls is the caller's ProgressPace, which holds the
 * time of the last info line, so one pace belongs to one pass.
 */
#include "sync/push/push_progress.h"

#include <uuid/uuid.h>

#include "platform/log.h"

namespace fenndb::sync {
namespace {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form takes 36 characters, and uuid_unparse_lower adds the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Rounds toward zero, so 1999.9 ms gives 1999. A negative duration becomes 0, since the cast to
// unsigned would otherwise turn it into a huge number.
uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return whole_ms(std::chrono::steady_clock::now() - since);
}

records::SyncEvent log_push_activity(const PushReporter& reporter, std::string_view event_type,
                                     std::string summary, uint64_t files, uint64_t bytes, uint64_t duration_ms,
                                     std::optional<double> percent) {
  records::SyncEvent ev;
  ev.id = new_uuid();
  ev.relationship_id = reporter.relationship_id;
  ev.relationship_name = reporter.relationship_name;
  ev.event_type = std::string(event_type);
  ev.summary = std::move(summary);
  ev.files_affected = files;
  ev.bytes_transferred = bytes;
  ev.duration_ms = duration_ms;
  ev.progress_percent = percent;
  ev.timestamp = unix_now_ms();
  if (reporter.store) {
    // A failed store is only logged. The event is still published and returned, so a subscriber
    // can see a record that the store does not have.
    if (auto r = reporter.store->store_activity_event(ev); !r) {
      log::get(kPushLogTarget)
          ->warn("failed to log push progress for '{}': {}", reporter.relationship_name, r.error().display());
    }
  }
  if (reporter.events) reporter.events->send({"sync_activity", records::sync_event_to_json(ev)});
  return ev;
}

bool ProgressPace::info_due(uint64_t elapsed_ms) {
  const uint64_t every = static_cast<uint64_t>(kProgressInfoEvery.count());
  // The wait counts from the last info line, not from fixed marks. Calls at 4900, 5200, 9900 and
  // 10300 ms answer true at 5200 and 10300 only, because after 5200 the next one is due at 10200.
  if (elapsed_ms < last_info_ms + every) return false;
  last_info_ms = elapsed_ms;
  return true;
}

void log_push_progress(std::string_view name, const PushReporter* reporter, const PushProgressCounts& c,
                       ProgressPace& pace) {
  // With a total of 250 this acts at 100, 200 and 250. An empty pass, 0 of 0, acts too, while 0 of
  // 250 does not.
  bool act = c.processed == c.total || (c.processed > 0 && c.processed % kPushProgressEvery == 0);
  if (!act) return;
  // A short pass (the usual no-op one) says nothing at info until its end.
  const auto level = pace.info_due(c.elapsed_ms) ? spdlog::level::info : spdlog::level::debug;
  // The check avoids dividing by zero in a pass younger than a millisecond. 300 entries in 1500 ms
  // give 200 per second.
  const double rate = c.elapsed_ms > 0 ? static_cast<double>(c.processed) * 1000.0 / static_cast<double>(c.elapsed_ms)
                                       : 0.0;
  log::get(kPushLogTarget)
      ->log(level,
            "push progress for '{}': processed={}/{}, pushed={}, skipped={}, failed={}, deleted={}, "
            "{:.0f} entries/s, activity_emitted={}",
            name, c.processed, c.total, c.pushed, c.skipped, c.failed, c.deleted, rate, reporter != nullptr);
  if (!reporter) return;
  // The record's file count is pushes plus deletions; skipped and failed entries are not part of
  // it.
  log_push_activity(*reporter, "progress", push_progress_text(c), c.pushed + c.deleted, c.bytes, c.elapsed_ms,
                    percent_of(c.processed, c.total));
}

void log_scan_heartbeat(std::string_view name, const PushReporter* reporter, std::string text,
                        uint64_t duration_ms, std::optional<double> percent) {
  log::get(kPushLogTarget)
      ->info("push scan heartbeat for '{}': {}, activity_emitted={}", name, text, reporter != nullptr);
  // The text may be moved away here because the log line above has already used it.
  if (reporter) log_push_activity(*reporter, "scan_heartbeat", std::move(text), 0, 0, duration_ms, percent);
}

bool heartbeat_due(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
  // Clock points that are equal or reversed are never due. Below, the cast drops fractions, so
  // 29.9 s counts as 29 and is not yet due.
  if (now <= last) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - last) >= kHeartbeatInterval;
}

void log_slow_push(std::string_view label, std::string_view subject, std::chrono::steady_clock::duration took,
                   std::optional<uint64_t> count, std::optional<uint64_t> total) {
  // The full duration is compared, so 1999 ms stays silent and exactly 2 s is logged.
  if (took < std::chrono::seconds(2)) return;
  auto logger = log::get(kPushLogTarget);
  if (count && total) {
    logger->info("slow push {} for {}: count={}, total={}, duration_ms={}", label, subject, *count, *total,
                 whole_ms(took));
  } else {
    logger->info("slow push {} for {}: duration_ms={}", label, subject, whole_ms(took));
  }
}

void log_slow_push_batch(std::string_view label, std::string_view subject,
                         std::chrono::steady_clock::duration took, uint64_t files, uint64_t chunks,
                         uint64_t file_bytes) {
  if (took < std::chrono::seconds(2)) return;
  log::get(kPushLogTarget)
      ->info("slow push {} for {}: files={}, chunks={}, file_bytes={}, duration_ms={}", label, subject, files,
             chunks, file_bytes, whole_ms(took));
}

}  // namespace fenndb::sync
