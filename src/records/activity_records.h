// The activity record: SyncEvent, one entry of a relationship's activity (a
// pull, a push, a full pass, an error, a progress report). The runner's
// activity code stores it in the state database (one pretty document per
// event, and a pretty list as the relationship's index), sends it compact as
// the data of the "sync_activity" event, and lists it in the activity route.
//
// Reading: every field but `progress_percent` is required; that one takes
// any JSON number (integers too) or null. The array form has exactly eleven
// elements (`progress_percent` may be null there). A list fails as a whole on
// its first element that fails.
//
// Writing: keys in declaration order; `progress_percent` only when present,
// as the shortest text that reads back to the same double with a fraction
// digit kept (50 is 50.0), a value that is not finite as null:
//   {"id":"0b1c...","relationship_id":"r1","relationship_name":"Docs",
//    "event_type":"pull","summary":"Received 3 files","files_affected":3,
//    "bytes_transferred":1310720,"duration_ms":2400,"errors":[],
//    "timestamp":1784021405123}
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"

namespace fenndb::records {

struct SyncEvent {
  std::string id;  // a version 4 UUID
  std::string relationship_id;
  std::string relationship_name;
  std::string event_type;  // free text: "pull", "push", "full_sync", "error", "progress", ...
  std::string summary;
  uint64_t files_affected = 0;
  uint64_t bytes_transferred = 0;
  uint64_t duration_ms = 0;
  std::vector<std::string> errors;
  std::optional<double> progress_percent;
  int64_t timestamp = 0;  // Unix milliseconds
  bool operator==(const SyncEvent&) const = default;
};
constexpr auto describe(std::type_identity<SyncEvent>) {
  using R = SyncEvent;
  return record<R>(
      "SyncEvent", field("id", &R::id), field("relationship_id", &R::relationship_id),
      field("relationship_name", &R::relationship_name), field("event_type", &R::event_type),
      field("summary", &R::summary), field("files_affected", &R::files_affected),
      field("bytes_transferred", &R::bytes_transferred), field("duration_ms", &R::duration_ms),
      field("errors", &R::errors), field("progress_percent", &R::progress_percent, kOmitWhenAbsent),
      field("timestamp", &R::timestamp));
}

// One stored event document, and the index document (a list).
Result<SyncEvent, ReadError> sync_event_from_json(std::string_view text);
Result<std::vector<SyncEvent>, ReadError> sync_events_from_json(std::string_view text);

// Compact: the data of a "sync_activity" event, and the activity route's body.
std::string sync_event_to_json(const SyncEvent& event);
std::string sync_events_to_json(const std::vector<SyncEvent>& events);
// Pretty: the stored event document, and the index (elements indented by two
// spaces, their members by four).
std::string sync_event_to_document(const SyncEvent& event);
std::string sync_events_to_document(const std::vector<SyncEvent>& events);

}  // namespace fenndb::records
