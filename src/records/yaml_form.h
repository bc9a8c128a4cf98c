// The YAML form of the declared records (record.h): config.yaml and
// preferences.yaml.
//
//   Result<T, ReadError> from_yaml<T>(text)
//   Result<std::string, WriteError> to_yaml(value)
//
// Reading (the record rules of json_form.h, on YAML mappings):
// - The text holds at most one document; none, or one with nothing in it,
//   reads as an empty mapping. Aliases are followed.
// - A record is a mapping; an empty value (nothing after the colon or
//   hyphen) reads as a mapping without keys; any other scalar or a sequence
//   is "invalid type: ..., expected struct Name". There is no array form.
// - Keys are scalars of any style, matched by their text; a key that is no
//   field is skipped with its value; a field key given twice is "duplicate
//   field `key`"; then "missing field `key`" for the first required field
//   not seen. A map-kind field keeps the later of two equal keys.
// - What a scalar is depends on the field's kind together with its style
//   and tag:
//     text          any scalar, as written ("null", "~", "12" are texts)
//     optional      absent for a plain untagged empty value or null word
//                   (~ null Null NULL), and for a plain scalar tagged
//                   !!null holding a null word; a plain !!null with any
//                   other text is "invalid value"; anything else is the value
//     boolean       a plain scalar (any tag), or a literal block tagged
//                   !!bool, holding true/True/TRUE/false/False/FALSE
//     integer       a plain scalar (any tag), or a literal block tagged
//                   !!int, in the forms of parse_yaml_integer; "-" only for
//                   signed kinds; within the kind's range ("invalid value")
//     enumeration   a scalar of any style equal to a variant text, or an
//                   empty value tagged "!" and the variant
//     timestamp     a scalar holding an RFC 3339 text (parse_rfc3339)
//     list, map     a sequence (mapping); an empty value is an empty one;
//                   any other scalar, null words included, is a wrong type
//   Anything else is "invalid type: ..., expected ...". Errors carry the key
//   path and "at line L column C" of the offending node.
//
// Writing: one block mapping per record, every key in declaration order, an
// absent optional as null (no key is left out, kOmitWhenAbsent aside), lists
// as block sequences ("[]" when empty), texts as yaml_writer.h describes.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml_events.h"
#include "records/yaml_writer.h"

namespace fenndb::records {
namespace yaml_detail {

using Status = Result<void, ReadError>;

template <class>
inline constexpr bool kAlwaysFalse = false;

Status read_text(YamlCursor& c, std::string& out);
Status read_bool(YamlCursor& c, bool& out);
Status read_unsigned(YamlCursor& c, uint64_t max, std::string_view name, uint64_t& out);
Status read_signed(YamlCursor& c, int64_t min, int64_t max, std::string_view name, int64_t& out);
Status read_double(YamlCursor& c, double& out);
Status read_timestamp(YamlCursor& c, Timestamp& out);
Status read_variant(YamlCursor& c, std::string_view enum_name,
                    std::span<const std::string_view> texts, size_t& index);
Status skip_node(YamlCursor& c);
// Consumes the start of a mapping (true) or an empty value (false); anything
// else fails with "invalid type: ..., expected {expected}".
Result<bool, ReadError> begin_mapping(YamlCursor& c, std::string_view expected);
Result<bool, ReadError> begin_sequence(YamlCursor& c, std::string_view expected);
// The next mapping key as text, or none at the end of the mapping.
Result<const YamlEvent*, ReadError> next_key(YamlCursor& c);
// For an optional field: consumes and returns true when the next node reads
// as absent; fails for a !!null-tagged scalar that is no null word.
Result<bool, ReadError> take_null(YamlCursor& c);

template <class T>
Status read(YamlCursor& c, T& out);

template <DeclaredRecord R>
Status read_record(YamlCursor& c, R& out) {
  static constexpr auto kDecl = declaration_of<R>();
  using Decl = std::remove_cv_t<decltype(kDecl)>;
  std::array<bool, Decl::kSize> seen{};
  const YamlEvent* start = FENNDB_TRY(c.peek());
  const bool is_mapping = FENNDB_TRY(begin_mapping(c, struct_expectation(kDecl.name)));
  while (is_mapping) {
    const YamlEvent* k = FENNDB_TRY(next_key(c));
    if (!k) break;
    const size_t i = field_index(kDecl, k->value);
    if (i == Decl::kSize) {
      FENNDB_TRY(skip_node(c));
      continue;
    }
    if (seen[i]) return c.error_at(*k, duplicate_field(k->value));
    seen[i] = true;
    c.path().push_key(k->value);
    Status st;
    visit_field(kDecl, i, [&](const auto& fd) { st = read(c, out.*fd.member); });
    FENNDB_TRY(std::move(st));
    c.path().pop();
  }
  if (auto missing = complete_record(kDecl, seen, out)) {
    return c.error_at(*start, missing_field(*missing));
  }
  return {};
}

template <class T>
Status read(YamlCursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(c, out);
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
    if (FENNDB_TRY(take_null(c))) {
      out.reset();
      return {};
    }
    return read(c, out.emplace());
  } else if constexpr (IsTriState<T>::value) {
    if (FENNDB_TRY(take_null(c))) {
      out = T::null();
      return {};
    }
    out.state = T::State::kValue;
    return read(c, out.value);
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (!FENNDB_TRY(begin_sequence(c, "a sequence"))) return {};
    for (size_t i = 0;; ++i) {
      const YamlEvent* e = FENNDB_TRY(c.peek());
      if (e->type == YamlEventType::kSequenceEnd) break;
      c.path().push_index(i);
      FENNDB_TRY(read(c, out.emplace_back()));
      c.path().pop();
    }
    FENNDB_TRY(c.next());
    return {};
  } else if constexpr (IsTextMap<T>::value) {
    out.clear();
    if (!FENNDB_TRY(begin_mapping(c, "a map"))) return {};
    while (true) {
      const YamlEvent* k = FENNDB_TRY(next_key(c));
      if (!k) break;
      typename T::mapped_type v{};
      c.path().push_key(k->value);
      FENNDB_TRY(read(c, v));
      c.path().pop();
      out.insert_or_assign(k->value, std::move(v));
    }
    return {};
  } else if constexpr (DeclaredEnum<T>) {
    static constexpr auto kDecl = declaration_of<T>();
    size_t index = 0;
    FENNDB_TRY(read_variant(c, kDecl.name, kDecl.texts, index));
    out = static_cast<T>(index);
    return {};
  } else if constexpr (DeclaredRecord<T>) {
    return read_record(c, out);
  } else {
    static_assert(kAlwaysFalse<T>, "no YAML form for this kind");
  }
}

template <class T>
void write(YamlWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (kIsInteger<T>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    w.plain(format_rfc3339(v));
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
    if (v.empty()) return w.empty_sequence();
    w.begin_sequence();
    for (const auto& e : v) write(w, e);
    w.end_sequence();
  } else if constexpr (IsTextMap<T>::value) {
    if (v.empty()) return w.empty_mapping();
    w.begin_mapping();
    for (const auto& [k, e] : v) {
      w.text(k);
      write(w, e);
    }
    w.end_mapping();
  } else if constexpr (DeclaredEnum<T>) {
    w.plain(enum_text(v));
  } else if constexpr (DeclaredRecord<T>) {
    static constexpr auto kDecl = declaration_of<T>();
    if constexpr (std::remove_cv_t<decltype(kDecl)>::kSize == 0) return w.empty_mapping();
    w.begin_mapping();
    for_each_field(kDecl, [&](const auto& fd, size_t) {
      using F = std::remove_cvref_t<decltype(fd)>;
      const auto& m = v.*fd.member;
      if constexpr (F::kOptional) {
        if (fd.omit_when_absent() && !m.has_value()) return;
      } else if constexpr (F::kTriState) {
        if (fd.omit_when_absent() && !m.given()) return;
      }
      w.text(fd.key);
      write(w, m);
    });
    w.end_mapping();
  } else {
    static_assert(kAlwaysFalse<T>, "no YAML form for this kind");
  }
}

}  // namespace yaml_detail

template <class T>
Result<T, ReadError> from_yaml(std::string_view text) {
  const YamlDocument doc = FENNDB_TRY(YamlDocument::load(text));
  YamlCursor c(doc);
  T out{};
  FENNDB_TRY(yaml_detail::read(c, out));
  return out;
}

template <class T>
Result<std::string, WriteError> to_yaml(const T& value) {
  YamlWriter w;
  yaml_detail::write(w, value);
  return w.finish();
}

}  // namespace fenndb::records
