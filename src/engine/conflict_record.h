// ConflictRecord: two competing versions of one stored file, a winner and a
// loser, kept as a small JSON document at conflict_record_path(path). Any
// writer that stores such a document creates a record; the conflict store
// (conflict_store.h) lists, dismisses and resolves them.
//
// JSON form: an object with exactly the fields below (winner and loser
// nested objects), or an array of the field values in this order (6 for a
// record, 5 for a version, every one present; a content type may be null).
// Other keys are ignored. Integers must be JSON integers in range.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/engine_error.h"

namespace fenndb::engine {

struct ConflictVersionInfo {
  std::string hash;  // hex key under which the key index holds the version's FileRecord
  uint64_t virtual_time = 0;
  uint64_t node_id = 0;
  uint64_t size = 0;
  std::optional<std::string> content_type;  // a missing key or null: none

  bool operator==(const ConflictVersionInfo&) const = default;
};

struct ConflictRecord {
  std::string path;           // the conflicted file's path
  std::string conflict_type;  // free text
  std::string auto_winner;    // free text; nothing here interprets it
  int64_t created_at = 0;     // ms since 1970-01-01 UTC
  ConflictVersionInfo winner;
  ConflictVersionInfo loser;

  bool operator==(const ConflictRecord&) const = default;
};

// Reads a record from its JSON form. JsonParseError with the reader's
// message, for example "missing field `path`" (fields are tested in the
// order above, so an empty object names `path`), "invalid type: string
// \"x\", expected u64", "invalid value: integer `-1`, expected u64" or
// "invalid length 3, expected struct ConflictRecord with 6 elements".
EngineResult<ConflictRecord> conflict_record_from_json(const nlohmann::json& value);

// The record as sent out: every key in the order above, an absent content
// type as null.
nlohmann::ordered_json conflict_record_to_json(const ConflictRecord& record);

}  // namespace fenndb::engine
