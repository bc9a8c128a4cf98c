// SyncEvent's readers and writers. The grammar:
//
//   event := {"id": s, "relationship_id": s, "relationship_name": s,
//             "event_type": s, "summary": s, "files_affected": u64,
//             "bytes_transferred": u64, "duration_ms": u64, "errors": [s...],
//             "progress_percent"?: number | null, "timestamp": i64}
//            (any key order, each once, unknown keys skipped)
//          | [the eleven values in that order]
//   index := [event, ...]
#include "records/activity_records.h"

#include "records/json_form.h"

namespace fenndb::records {

Result<SyncEvent, ReadError> sync_event_from_json(std::string_view text) {
  return from_json<SyncEvent>(text);
}

Result<std::vector<SyncEvent>, ReadError> sync_events_from_json(std::string_view text) {
  return from_json<std::vector<SyncEvent>>(text);
}

std::string sync_event_to_json(const SyncEvent& event) { return to_json(event); }

std::string sync_events_to_json(const std::vector<SyncEvent>& events) { return to_json(events); }

std::string sync_event_to_document(const SyncEvent& event) {
  return to_json(event, JsonStyle::kPretty);
}

std::string sync_events_to_document(const std::vector<SyncEvent>& events) {
  return to_json(events, JsonStyle::kPretty);
}

}  // namespace fenndb::records
