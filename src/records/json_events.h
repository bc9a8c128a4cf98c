// The token stream the JSON record reader works on, from a text or from a
// parsed value, and the cursor that walks it while keeping the key path.
//
// A text is scanned once into events (nlohmann-json's SAX interface). The
// scan stops at the first fault of the text itself, which becomes a final
// error event at its place; because the reader meets that event only when it
// gets there, a fault of the record earlier in the text is reported first,
// and a later syntax fault only when everything before it read well.
//
// Faults of the text: not well-formed JSON, the end of input inside a value,
// "trailing characters" after the value, "trailing comma", and nesting of
// arrays and objects deeper than 127 levels ("recursion limit exceeded", the
// outermost brackets counting as level 1).
//
// Thread safety: an events object is immutable after construction; a cursor
// belongs to one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"

namespace fenndb::records {

inline constexpr size_t kMaxJsonDepth = 127;

enum class JsonEventType : uint8_t {
  kNull,
  kBool,
  kInt,    // negative integer, in int_value
  kUint,   // non-negative integer, in uint_value
  kFloat,  // any other number, in float_value; its token text in text
  kString,
  kKey,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kError,  // a fault of the text; message in text
};

struct JsonEvent {
  static constexpr size_t kNoOffset = std::numeric_limits<size_t>::max();

  JsonEventType type = JsonEventType::kNull;
  bool bool_value = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;  // string and key values, float token texts, error messages
  ReadError::Category error_category = ReadError::Category::kSyntax;
  size_t offset = kNoOffset;  // input bytes consumed once the token was read
};

class JsonEvents {
 public:
  // REQUIRES: `text` outlives the events (positions are computed from it).
  static JsonEvents scan(std::string_view text);
  // Events of a parsed value; they carry no positions. Objects in key order.
  static JsonEvents walk(const JsonValue& value);

  const std::vector<JsonEvent>& events() const { return events_; }
  bool from_text() const { return from_text_; }
  // Line and column of an offset into the text; none for a walked value.
  std::optional<TextPosition> position_of(size_t offset) const;

 private:
  std::string_view text_;
  std::vector<JsonEvent> events_;
  bool from_text_ = false;
};

class JsonCursor {
 public:
  // REQUIRES: `events` outlives the cursor.
  explicit JsonCursor(const JsonEvents& events) : events_(events) {}

  // The next event, consumed. An error event, or the end of the events,
  // comes back as its ReadError.
  Result<const JsonEvent*, ReadError> next();
  // The next event without consuming it (errors as for next()).
  Result<const JsonEvent*, ReadError> peek();
  // Succeeds when every event was consumed; a pending error event (such as
  // "trailing characters") is returned.
  Result<void, ReadError> finish();

  bool from_text() const { return events_.from_text(); }
  KeyPath& path() { return path_; }

  // An error with the current path, placed after the last consumed event.
  ReadError error(ReadError::Category category, std::string message) const;
  ReadError data_error(std::string message) const {
    return error(ReadError::Category::kData, std::move(message));
  }

 private:
  ReadError event_error(const JsonEvent& e) const;

  const JsonEvents& events_;
  size_t pos_ = 0;
  size_t last_offset_ = JsonEvent::kNoOffset;
  KeyPath path_;
};

// How a value is named in "invalid type" messages: null, boolean `true`,
// integer `5`, floating point `2.5`, string "x", map, sequence.
std::string describe_event(const JsonEvent& e);

}  // namespace fenndb::records
