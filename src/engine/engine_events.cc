/*
 * Turns plain records into ordered JSON payloads and wraps a payload into an event with a fresh id
 * and the current time. Members appear in the order they are assigned, so moving an assignment
 * changes what subscribers receive.
 */
#include "engine/engine_events.h"

#include <uuid/uuid.h>

#include "engine/file_header.h"

namespace fenndb::engine {
namespace {

// Serialising once reports invalid UTF-8 here rather than in a subscriber.
EngineResult<EventJson> checked(EventJson j) {
  // With its default settings dump() throws on invalid UTF-8; the catch turns that into an error
  // value.
  try {
    (void)j.dump();
  } catch (const nlohmann::json::exception& e) {
    return EngineError::json_parse(e.what());
  }
  return j;
}

}  // namespace

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

EngineEvent new_engine_event(std::string event_type, std::string user_id, EventJson payload) {
  // The payload is taken as given, without the check the payload functions make.
  return EngineEvent{new_uuid_v4(), std::move(event_type), std::move(user_id),
                     std::nullopt,  std::move(payload),    unix_millis_now()};
}

EngineResult<EventJson> entry_event_payload(const EntryEventRecord& r) {
  EventJson j = EventJson::object();
  j["path"] = r.path;
  j["entry_type"] = r.entry_type;
  // An absent content type stays visible as null, unlike previous_hash below, which is omitted.
  j["content_type"] = r.content_type ? EventJson(*r.content_type) : EventJson(nullptr);
  j["size"] = r.size;
  j["hash"] = r.hash;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  if (r.previous_hash) j["previous_hash"] = *r.previous_hash;
  return checked(std::move(j));
}

EngineResult<EventJson> version_event_payload(const VersionEventRecord& r) {
  EventJson j = EventJson::object();
  j["name"] = r.name;
  j["version_type"] = r.version_type ? EventJson(*r.version_type) : EventJson(nullptr);
  j["root_hash"] = r.root_hash;
  if (r.created_at) j["created_at"] = *r.created_at;
  return checked(std::move(j));
}

}  // namespace fenndb::engine
