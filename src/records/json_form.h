// The JSON form of every declared record (record.h), read and written by one
// generic reader and one generic writer.
//
//   Result<T, ReadError> from_json<T>(text)          a whole text, one value
//   Result<T, ReadError> from_json_value<T>(value)   an already parsed value
//   std::string to_json(value, style)                compact or 2-space pretty
//   JsonValue to_json_value(value)                   as a JSON value (keys sorted)
//   Result<JsonValue, ReadError> parse_json_value(text)
//
// T may be a record or any field kind (a list of records, say).
//
// Reading a record:
// - An object (map form) or an array of the field values in declaration
//   order (array form); any other value is "invalid type: ..., expected
//   struct Name".
// - Map form: keys match exactly, with case; a key that is no field is
//   skipped with its value, whatever it holds; a field key given twice is
//   "duplicate field `key`" (the second value is not read); at the closing
//   brace the first required field not seen, in declaration order, is
//   "missing field `key`"; optional fields not seen are absent, three-state
//   ones not-given, defaulted ones keep their default.
// - Array form: each position is read as its field; the array may end before
//   a position only if that field and every later one is defaulted or
//   kOmissible, else "invalid length N, expected struct Name with M elements"
//   (N the position). More elements than fields: "trailing characters" in a
//   text, "invalid length N, expected fewer elements in array" in a value.
// - The first fault ends the reading; nothing partly read is returned.
// - Enumerations: a string equal to a variant text, or an object whose one
//   key is a variant text with the value null; any other string is "unknown
//   variant"; any other value is "expected value" (a syntax fault) in a text
//   and "invalid type: ..., expected string or map" in a value.
// - Integers refuse fractions and exponents ("invalid type: floating point")
//   and values outside their range, also beyond 64 bits ("invalid value:
//   integer"); null is a
//   wrong type for every kind but optional, three-state and JSON value.
// - Errors from a text carry the key path ("paths[1]", "delete_propagation")
//   and the place "at line L column C"; errors from a value carry no place.
//
// Writing a record: every field in declaration order (an absent optional as
// null unless kOmitWhenAbsent); to_json_value puts object keys in ascending
// byte order instead. Writing cannot fail.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result.h"
#include "records/json_events.h"
#include "records/json_writer.h"
#include "records/read_error.h"
#include "records/record.h"

namespace fenndb::records {
namespace json_detail {

using Status = Result<void, ReadError>;

template <class>
inline constexpr bool kAlwaysFalse = false;

Status read_string(JsonCursor& c, std::string& out);
Status read_bool(JsonCursor& c, bool& out);
Status read_unsigned(JsonCursor& c, uint64_t max, std::string_view name, uint64_t& out);
Status read_signed(JsonCursor& c, int64_t min, int64_t max, std::string_view name, int64_t& out);
Status read_double(JsonCursor& c, double& out);
Status read_timestamp(JsonCursor& c, Timestamp& out);
Status read_json_value(JsonCursor& c, JsonValue& out);
Status read_variant(JsonCursor& c, std::span<const std::string_view> texts, size_t& index);
Status skip_value(JsonCursor& c);
// Consumes an event of `type`, or fails with "invalid type: ..., expected {expected}".
Status expect(JsonCursor& c, JsonEventType type, std::string_view expected);
// After the last field of an array form: the closing bracket, or the fault of
// an array that holds more than `fields` elements.
Status finish_positional(JsonCursor& c, size_t fields);

template <class T>
Status read(JsonCursor& c, T& out);

template <class Decl, class R>
Status read_field(JsonCursor& c, const Decl& decl, size_t index, R& out) {
  Status st;
  visit_field(decl, index, [&](const auto& fd) { st = read(c, out.*fd.member); });
  return st;
}

template <class Decl, class R>
Status read_positional(JsonCursor& c, const Decl& decl, std::array<bool, Decl::kSize>& seen,
                       R& out) {
  Status st;
  bool ended = false;
  for_each_field(decl, [&](const auto& fd, size_t i) {
    if (!st.ok()) return;
    if (!ended) {
      auto p = c.peek();
      if (!p) {
        st = std::move(p).error();
        return;
      }
      ended = (*p)->type == JsonEventType::kEndArray;
    }
    if (ended) {
      if (!fd.omissible()) {
        st = c.data_error(invalid_length(i, struct_length_expectation(decl.name, Decl::kSize)));
      }
      return;
    }
    c.path().push_index(i);
    st = read(c, out.*fd.member);
    if (!st.ok()) return;
    c.path().pop();
    seen[i] = true;
  });
  if (!st.ok()) return st;
  return finish_positional(c, Decl::kSize);
}

template <DeclaredRecord R>
Status read_record(JsonCursor& c, R& out) {
  static constexpr auto kDecl = declaration_of<R>();
  using Decl = std::remove_cv_t<decltype(kDecl)>;
  std::array<bool, Decl::kSize> seen{};
  const JsonEvent* e = FENNDB_TRY(c.next());
  if (e->type == JsonEventType::kBeginObject) {
    while (true) {
      const JsonEvent* k = FENNDB_TRY(c.next());
      if (k->type == JsonEventType::kEndObject) break;
      const size_t i = field_index(kDecl, k->text);
      if (i == Decl::kSize) {
        FENNDB_TRY(skip_value(c));
        continue;
      }
      if (seen[i]) return c.data_error(duplicate_field(k->text));
      seen[i] = true;
      c.path().push_key(k->text);
      FENNDB_TRY(read_field(c, kDecl, i, out));
      c.path().pop();
    }
  } else if (e->type == JsonEventType::kBeginArray) {
    FENNDB_TRY(read_positional(c, kDecl, seen, out));
  } else {
    return c.data_error(invalid_type(describe_event(*e), struct_expectation(kDecl.name)));
  }
  if (auto missing = complete_record(kDecl, seen, out))
    return c.data_error(missing_field(*missing));
  return {};
}

template <class T>
Status read(JsonCursor& c, T& out) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return read_json_value(c, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(c, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(c, out);
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    uint64_t v = 0;
    FENNDB_TRY(read_unsigned(c, std::numeric_limits<T>::max(), integer_name<T>(), v));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (kIsInteger<T>) {
    int64_t v = 0;
    FENNDB_TRY(read_signed(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           integer_name<T>(), v));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(c, out);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return read_timestamp(c, out);
  } else if constexpr (IsOptional<T>::value) {
    const JsonEvent* e = FENNDB_TRY(c.peek());
    if (e->type == JsonEventType::kNull) {
      FENNDB_TRY(c.next());
      out.reset();
      return {};
    }
    return read(c, out.emplace());
  } else if constexpr (IsTriState<T>::value) {
    const JsonEvent* e = FENNDB_TRY(c.peek());
    if (e->type == JsonEventType::kNull) {
      FENNDB_TRY(c.next());
      out = T::null();
      return {};
    }
    out.state = T::State::kValue;
    return read(c, out.value);
  } else if constexpr (IsVector<T>::value) {
    FENNDB_TRY(expect(c, JsonEventType::kBeginArray, "a sequence"));
    out.clear();
    for (size_t i = 0;; ++i) {
      const JsonEvent* e = FENNDB_TRY(c.peek());
      if (e->type == JsonEventType::kEndArray) break;
      c.path().push_index(i);
      FENNDB_TRY(read(c, out.emplace_back()));
      c.path().pop();
    }
    FENNDB_TRY(c.next());
    return {};
  } else if constexpr (IsTextMap<T>::value) {
    FENNDB_TRY(expect(c, JsonEventType::kBeginObject, "a map"));
    out.clear();
    while (true) {
      const JsonEvent* k = FENNDB_TRY(c.next());
      if (k->type == JsonEventType::kEndObject) break;
      typename T::mapped_type v{};
      c.path().push_key(k->text);
      FENNDB_TRY(read(c, v));
      c.path().pop();
      out.insert_or_assign(k->text, std::move(v));  // a key given twice: the later value wins
    }
    return {};
  } else if constexpr (DeclaredEnum<T>) {
    static constexpr auto kDecl = declaration_of<T>();
    size_t index = 0;
    FENNDB_TRY(read_variant(c, kDecl.texts, index));
    out = static_cast<T>(index);
    return {};
  } else if constexpr (DeclaredRecord<T>) {
    return read_record(c, out);
  } else {
    static_assert(kAlwaysFalse<T>, "not a kind that records can hold");
  }
}

template <class T>
void write(JsonWriter& w, const T& v);

template <DeclaredRecord R>
void write_record(JsonWriter& w, const R& v) {
  static constexpr auto kDecl = declaration_of<R>();
  w.begin_object();
  for_each_field(kDecl, [&](const auto& fd, size_t) {
    using F = std::remove_cvref_t<decltype(fd)>;
    const auto& m = v.*fd.member;
    if constexpr (F::kOptional) {
      if (fd.omit_when_absent() && !m.has_value()) return;
    } else if constexpr (F::kTriState) {
      if (fd.omit_when_absent() && !m.given()) return;
    }
    w.key(fd.key);
    write(w, m);
  });
  w.end_object();
}

template <class T>
void write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    w.json(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (kIsInteger<T>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    w.string(format_rfc3339(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsTriState<T>::value) {
    if (v.has_value()) {
      write(w, v.value);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (IsTextMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else if constexpr (DeclaredEnum<T>) {
    w.string(enum_text(v));
  } else if constexpr (DeclaredRecord<T>) {
    write_record(w, v);
  } else {
    static_assert(kAlwaysFalse<T>, "not a kind that records can hold");
  }
}

template <class T>
JsonValue to_value(const T& v) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return JsonValue(v);
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    return JsonValue(static_cast<uint64_t>(v));
  } else if constexpr (kIsInteger<T>) {
    return JsonValue(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return JsonValue(format_rfc3339(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? to_value(*v) : JsonValue(nullptr);
  } else if constexpr (IsTriState<T>::value) {
    return v.has_value() ? to_value(v.value) : JsonValue(nullptr);
  } else if constexpr (IsVector<T>::value) {
    JsonValue a = JsonValue::array();
    for (const auto& e : v) a.push_back(to_value(e));
    return a;
  } else if constexpr (IsTextMap<T>::value) {
    JsonValue o = JsonValue::object();
    for (const auto& [k, e] : v) o[k] = to_value(e);
    return o;
  } else if constexpr (DeclaredEnum<T>) {
    return JsonValue(std::string(enum_text(v)));
  } else if constexpr (DeclaredRecord<T>) {
    static constexpr auto kDecl = declaration_of<T>();
    JsonValue o = JsonValue::object();
    for_each_field(kDecl, [&](const auto& fd, size_t) {
      using F = std::remove_cvref_t<decltype(fd)>;
      const auto& m = v.*fd.member;
      if constexpr (F::kOptional) {
        if (fd.omit_when_absent() && !m.has_value()) return;
      } else if constexpr (F::kTriState) {
        if (fd.omit_when_absent() && !m.given()) return;
      }
      o[std::string(fd.key)] = to_value(m);
    });
    return o;
  } else {
    static_assert(kAlwaysFalse<T>, "not a kind that records can hold");
  }
}

}  // namespace json_detail

template <class T>
Result<T, ReadError> from_json(std::string_view text) {
  const JsonEvents events = JsonEvents::scan(text);
  JsonCursor c(events);
  T out{};
  FENNDB_TRY(json_detail::read(c, out));
  FENNDB_TRY(c.finish());
  return out;
}

template <class T>
Result<T, ReadError> from_json_value(const JsonValue& value) {
  const JsonEvents events = JsonEvents::walk(value);
  JsonCursor c(events);
  T out{};
  FENNDB_TRY(json_detail::read(c, out));
  return out;
}

template <class T>
std::string to_json(const T& value, JsonStyle style = JsonStyle::kCompact) {
  std::string out;
  JsonWriter w(&out, style);
  json_detail::write(w, value);
  return out;
}

template <class T>
JsonValue to_json_value(const T& value) {
  return json_detail::to_value(value);
}

// One JSON value from a whole text, with the text rules of the record reader
// (depth limit, trailing characters, positions). An object that gives a key
// twice keeps the later value.
inline Result<JsonValue, ReadError> parse_json_value(std::string_view text) {
  return from_json<JsonValue>(text);
}

}  // namespace fenndb::records
