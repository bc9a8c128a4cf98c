// Record declarations: every record type states its fields once, and the
// generic JSON and YAML readers and writers (json_form.h, yaml_form.h) work
// from that statement. See src/records/README.md for a worked example.
//
// A record is a plain struct with a `describe` function found by
// argument-dependent lookup in the struct's namespace:
//
//   struct DeletePropagation {
//     bool local_to_remote = false;
//     bool remote_to_local = false;
//   };
//   constexpr auto describe(std::type_identity<DeletePropagation>) {
//     using R = DeletePropagation;
//     return record<R>("DeletePropagation",
//                      field("local_to_remote", &R::local_to_remote),
//                      field("remote_to_local", &R::remote_to_local));
//   }
//
// The fields are listed in declaration order, which is the order of the
// written keys and of the positions in the array form. A field's kind follows
// from its C++ type:
//
//   std::string                 text
//   bool                        boolean
//   uint8_t .. uint64_t,
//   int8_t .. int64_t           integer of that range
//   double                      number (any JSON number; shortest form out)
//   Timestamp                   RFC 3339 text (timestamp.h)
//   a declared enumeration      one of its variant texts (below)
//   a declared record           nested record
//   std::vector<K>              list of K
//   std::map<std::string, K>    map from text to K: any keys, a key given twice
//                               keeps the later value; written in key order
//   JsonValue                   any JSON value, kept as parsed (json_value.h)
//   std::optional<K>            optional K: a missing key or null is absent
//   TriState<K>                 three states: key missing, null, value
//
// Presence: a field is required unless its type is optional or three-state or
// it carries kDefaulted. Rules (bit flags, the third argument of `field`):
//
//   kDefaulted      a missing key keeps the value the member has in a
//                   default-constructed record (its member initializer); the
//                   array form may end before it
//   kOmissible      the array form may end before this optional field
//   kOmitWhenAbsent the writers leave the key out while the optional value is
//                   absent (otherwise it is written as null)
//
// Enumerations are C++ enums whose values are 0, 1, 2, ... in declaration
// order, described by their texts:
//
//   enum class AuthType : uint8_t { kApiKey, kNone };
//   constexpr auto describe(std::type_identity<AuthType>) {
//     return enumeration<AuthType>("AuthType", "api_key", "none");
//   }
//
// Thread safety: declarations are constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/timestamp.h"

namespace fenndb::records {

// Any JSON value, held as parsed. Objects keep their members in ascending byte
// order of the keys; integers keep their exact value within the 64-bit
// ranges, other numbers are doubles. See json_value.h.
using JsonValue = nlohmann::json;

enum FieldRule : unsigned {
  kDefaulted = 1u << 0,
  kOmissible = 1u << 1,
  kOmitWhenAbsent = 1u << 2,
};

// A field that tells a missing key, null and a value apart (partial updates).
template <class T>
struct TriState {
  enum class State : uint8_t { kNotGiven, kNull, kValue };
  State state = State::kNotGiven;
  T value{};

  static TriState not_given() { return {}; }
  static TriState null() { return {State::kNull, T{}}; }
  static TriState of(T v) { return {State::kValue, std::move(v)}; }
  bool given() const { return state != State::kNotGiven; }
  bool has_value() const { return state == State::kValue; }
  bool operator==(const TriState&) const = default;
};

// ---- type classification ---------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsTriState : std::false_type {};
template <class T>
struct IsTriState<TriState<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char> && !std::is_same_v<T, char8_t>;

// The expectation text of an integer kind in messages: u8, u64, i64, ...
template <class T>
constexpr std::string_view integer_name() {
  static_assert(kIsInteger<T>);
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// ---- declarations ----------------------------------------------------------

template <class R, class M>
struct FieldDecl {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  unsigned rules;

  static constexpr bool kOptional = IsOptional<M>::value;
  static constexpr bool kTriState = IsTriState<M>::value;

  constexpr bool defaulted() const { return (rules & kDefaulted) != 0; }
  constexpr bool required() const { return !kOptional && !kTriState && !defaulted(); }
  constexpr bool omissible() const { return (rules & (kDefaulted | kOmissible)) != 0; }
  constexpr bool omit_when_absent() const { return (rules & kOmitWhenAbsent) != 0; }
};

template <class R, class M>
constexpr FieldDecl<R, M> field(std::string_view key, M R::*member, unsigned rules = 0) {
  return {key, member, rules};
}

template <class R, class... Fields>
struct RecordDecl {
  using record_type = R;
  static constexpr size_t kSize = sizeof...(Fields);

  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class R, class... M>
constexpr RecordDecl<R, FieldDecl<R, M>...> record(std::string_view name,
                                                   FieldDecl<R, M>... fields) {
  return {name, {fields...}};
}

template <class E, size_t N>
struct EnumDecl {
  using enum_type = E;
  std::string_view name;
  std::array<std::string_view, N> texts;

  constexpr std::string_view text(E value) const { return texts[static_cast<size_t>(value)]; }
};

template <class E, class... T>
constexpr EnumDecl<E, sizeof...(T)> enumeration(std::string_view name, T... texts) {
  static_assert(std::is_enum_v<E>);
  return {name, {std::string_view(texts)...}};
}

template <class T>
struct IsRecordDecl : std::false_type {};
template <class R, class... F>
struct IsRecordDecl<RecordDecl<R, F...>> : std::true_type {};

template <class T>
struct IsEnumDecl : std::false_type {};
template <class E, size_t N>
struct IsEnumDecl<EnumDecl<E, N>> : std::true_type {};

template <class T>
concept DeclaredRecord = requires {
  requires IsRecordDecl<decltype(describe(std::type_identity<T>{}))>::value;
};

template <class T>
concept DeclaredEnum = requires {
  requires IsEnumDecl<decltype(describe(std::type_identity<T>{}))>::value;
};

template <class T>
requires DeclaredRecord<T> || DeclaredEnum<T>
constexpr auto declaration_of() { return describe(std::type_identity<T>{}); }

// The text of an enumeration value.
template <DeclaredEnum E>
constexpr std::string_view enum_text(E value) {
  return declaration_of<E>().text(value);
}

// ---- walking the fields ----------------------------------------------------

// Calls f(field, index) for every field in declaration order.
template <class Decl, class F>
constexpr void for_each_field(const Decl& decl, F&& f) {
  std::apply(
      [&](const auto&... fs) {
        size_t i = 0;
        (f(fs, i++), ...);
      },
      decl.fields);
}

// Calls f(field) for the field at `index`.
template <class Decl, class F>
constexpr void visit_field(const Decl& decl, size_t index, F&& f) {
  for_each_field(decl, [&](const auto& fd, size_t i) {
    if (i == index) f(fd);
  });
}

// The index of the field with `key`, or Decl::kSize.
template <class Decl>
constexpr size_t field_index(const Decl& decl, std::string_view key) {
  size_t found = Decl::kSize;
  for_each_field(decl, [&](const auto& fd, size_t i) {
    if (found == Decl::kSize && fd.key == key) found = i;
  });
  return found;
}

// Gives every field not seen its value for "key missing": optional fields
// become absent, three-state fields not-given, defaulted fields keep their
// default. Returns the key of the first required field not seen, in
// declaration order, if any.
template <class Decl, class R>
std::optional<std::string_view> complete_record(const Decl& decl,
                                                const std::array<bool, Decl::kSize>& seen, R& out) {
  std::optional<std::string_view> missing;
  for_each_field(decl, [&](const auto& fd, size_t i) {
    using F = std::remove_cvref_t<decltype(fd)>;
    if (seen[i] || fd.defaulted()) return;
    if constexpr (F::kOptional) {
      (out.*fd.member).reset();
    } else if constexpr (F::kTriState) {
      out.*fd.member = {};
    } else if (!missing) {
      missing = fd.key;
    }
  });
  return missing;
}

}  // namespace fenndb::records
