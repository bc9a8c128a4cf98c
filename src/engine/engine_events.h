// Change events: what a write operation publishes for subscribers outside
// the engine when its caller gave it an event sink (event_sink.h), and the
// two payload records the writers put in them.
//
// Payloads are ordered JSON objects: their members keep the order below,
// which subscribers see on the wire.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/engine_error.h"

namespace fenndb::engine {

using EventJson = nlohmann::ordered_json;

// Event types the engine emits.
inline constexpr const char* kEntriesCreated = "entries_created";
inline constexpr const char* kEntriesDeleted = "entries_deleted";
inline constexpr const char* kVersionsCreated = "versions_created";

struct EngineEvent {
  std::string event_id;    // random version-4 UUID, 36 characters, lower case
  std::string event_type;  // one of the three above
  std::string user_id;     // the caller's user id
  // The caller's request id; the engine never sets it.
  std::optional<std::string> request_id;
  EventJson payload;
  int64_t timestamp = 0;  // ms since 1970 UTC when the event was built
};

// A random (version 4) UUID from libuuid in its hyphenated lower-case form.
std::string new_uuid_v4();

// An event with a fresh id, the current time and no request id.
EngineEvent new_engine_event(std::string event_type, std::string user_id, EventJson payload);

// One file in "entries_created" and "entries_deleted" payloads.
struct EntryEventRecord {
  std::string path;
  std::string entry_type = "file";
  std::optional<std::string> content_type;  // null when absent
  uint64_t size = 0;
  std::string hash;  // lower-case hexadecimal
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> previous_hash;  // member left out when absent
};

// One version in "versions_created" payloads.
struct VersionEventRecord {
  std::string name;
  std::optional<std::string> version_type;  // "snapshot" for snapshots; null when absent
  std::string root_hash;                    // lower-case hexadecimal
  std::optional<int64_t> created_at;        // member left out when absent
};

// {"path", "entry_type", "content_type", "size", "hash", "created_at",
// "updated_at"[, "previous_hash"]}. Fails with JsonParseError when a text is
// not valid UTF-8, so a subscriber never meets a payload it cannot write.
EngineResult<EventJson> entry_event_payload(const EntryEventRecord& r);
// {"name", "version_type", "root_hash"[, "created_at"]}; fails as above.
EngineResult<EventJson> version_event_payload(const VersionEventRecord& r);

}  // namespace fenndb::engine
