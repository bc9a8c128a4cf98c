// Small records that exercise each kind and rule of the record layer, for the
// tests of the generic readers and writers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json_form.h"
#include "records/record.h"
#include "records/yaml_form.h"

namespace fenndb::records::probe {

enum class Color : uint8_t { kRed, kDarkBlue, kGreen };
constexpr auto describe(std::type_identity<Color>) {
  return enumeration<Color>("Color", "red", "dark_blue", "green");
}

// Two required flags.
struct Flags {
  bool a = false;
  bool b = false;
  bool operator==(const Flags&) const = default;
};
constexpr auto describe(std::type_identity<Flags>) {
  return record<Flags>("Flags", field("a", &Flags::a), field("b", &Flags::b));
}

// Two required texts.
struct Pair {
  std::string first;
  std::string second;
  bool operator==(const Pair&) const = default;
};
constexpr auto describe(std::type_identity<Pair>) {
  return record<Pair>("Pair", field("first", &Pair::first), field("second", &Pair::second));
}

// Every field optional: one kind each.
struct Scalars {
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<uint8_t> u8;
  std::optional<uint64_t> u64;
  std::optional<int64_t> i64;
  std::optional<double> f64;
  std::optional<Timestamp> at;
  std::optional<Color> color;
  bool operator==(const Scalars&) const = default;
};
constexpr auto describe(std::type_identity<Scalars>) {
  using R = Scalars;
  return record<R>("Scalars", field("text", &R::text), field("flag", &R::flag), field("u8", &R::u8),
                   field("u64", &R::u64), field("i64", &R::i64), field("f64", &R::f64),
                   field("at", &R::at), field("color", &R::color));
}

// Required, defaulted and optional fields, for the array form.
struct Entry {
  std::string name;
  uint8_t kind = 0;
  uint64_t size = 0;
  std::optional<std::string> note;
  std::optional<std::string> tail;
  bool operator==(const Entry&) const = default;
};
constexpr auto describe(std::type_identity<Entry>) {
  using R = Entry;
  return record<R>("Entry", field("name", &R::name), field("kind", &R::kind),
                   field("size", &R::size, kDefaulted), field("note", &R::note, kOmissible),
                   field("tail", &R::tail, kOmissible));
}

// Optional field that must be present in the array form (may be null).
struct Strict {
  std::string path;
  std::optional<std::string> content_type;
  std::vector<std::string> chunks;
  bool operator==(const Strict&) const = default;
};
constexpr auto describe(std::type_identity<Strict>) {
  using R = Strict;
  return record<R>("Strict", field("path", &R::path), field("content_type", &R::content_type),
                   field("chunks", &R::chunks));
}

// Containers and nesting.
struct Nest {
  std::string id;
  Flags flags;
  std::vector<Flags> list;
  std::map<std::string, Flags> by_name;
  bool operator==(const Nest&) const = default;
};
constexpr auto describe(std::type_identity<Nest>) {
  using R = Nest;
  return record<R>("Nest", field("id", &R::id), field("flags", &R::flags, kDefaulted),
                   field("list", &R::list, kDefaulted), field("by_name", &R::by_name, kDefaulted));
}

// JSON values, three-state and left-out keys.
struct Loose {
  JsonValue payload;
  std::optional<JsonValue> extra;
  TriState<std::string> key;
  std::optional<std::string> hidden;
  bool operator==(const Loose&) const = default;
};
constexpr auto describe(std::type_identity<Loose>) {
  using R = Loose;
  return record<R>("Loose", field("payload", &R::payload), field("extra", &R::extra),
                   field("key", &R::key, kOmissible),
                   field("hidden", &R::hidden, kOmitWhenAbsent | kOmissible));
}

// Defaulted fields of every YAML kind, so one key can be tried at a time.
struct Typed {
  std::string text = "unset";
  std::optional<std::string> opt;
  bool flag = false;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  std::optional<int64_t> oi;
  Color color = Color::kRed;
  Timestamp at;
  std::vector<std::string> list;
  Flags rec;
  bool operator==(const Typed&) const = default;
};
constexpr auto describe(std::type_identity<Typed>) {
  using R = Typed;
  return record<R>("Typed", field("text", &R::text, kDefaulted), field("opt", &R::opt),
                   field("flag", &R::flag, kDefaulted), field("i64", &R::i64, kDefaulted),
                   field("u64", &R::u64, kDefaulted), field("oi", &R::oi),
                   field("color", &R::color, kDefaulted), field("at", &R::at, kDefaulted),
                   field("list", &R::list, kDefaulted), field("rec", &R::rec, kDefaulted));
}

// "ok " and the compact JSON of what was read, or "err " and the error.
template <class T>
std::string json_outcome(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? "ok " + to_json(*r) : "err " + r.error().to_string();
}

template <class T>
std::string value_outcome(const JsonValue& v) {
  auto r = from_json_value<T>(v);
  return r ? "ok " + to_json(*r) : "err " + r.error().to_string();
}

template <class T>
std::string yaml_outcome(std::string_view text) {
  auto r = from_yaml<T>(text);
  return r ? "ok " + to_json(*r) : "err " + r.error().to_string();
}

}  // namespace fenndb::records::probe
