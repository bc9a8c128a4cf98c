// JsonWriter: appends JSON tokens to a string, compact or pretty. The record
// writers (json_form.h) and the JSON value writer drive it.
//
// Compact: no space or line break between tokens: {"a":1,"b":[true,null]}
// Pretty: one member or element per line, two spaces of indentation per level,
// ": " after a key, empty containers as {} and [], no final line break:
//   {
//     "a": 1,
//     "b": []
//   }
// Strings are written as UTF-8; '"', '\\' and the control characters are
// escaped (\b \f \n \r \t, the others as \u00XX); a byte that is not part of
// well-formed UTF-8 is written as U+FFFD, so the output is always valid JSON.
// A double that is not finite is written as null.
//
// Thread safety: one writer per thread; it borrows the output string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace fenndb::records {

enum class JsonStyle : uint8_t { kCompact, kPretty };

class JsonWriter {
 public:
  // REQUIRES: `out` outlives the writer.
  JsonWriter(std::string* out, JsonStyle style) : out_(out), pretty_(style == JsonStyle::kPretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key; the next value written is its value.
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  // A JSON value as held: objects in their (ascending) key order.
  void json(const JsonValue& v);

 private:
  void before_value();
  void newline_indent();
  void close(char c);

  std::string* out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one per open container
};

// Appends `s` as a JSON string literal (with the escapes above).
void append_json_string(std::string* out, std::string_view s);

// The whole text of a JSON value.
std::string write_json_value(const JsonValue& v, JsonStyle style = JsonStyle::kCompact);

}  // namespace fenndb::records
