// The key-value form of declared records (record.h): a URL query string, or
// the named segments of a route's path, read into a record whose fields are
// texts and unsigned integers, each plain or optional.
//
//   std::vector<FormPair> parse_form_query(query)       "a=1&b=x+y" -> pairs
//   Result<T, ReadError> from_pairs<T>(pairs)
//   Result<T, ReadError> from_query<T>(query)           none reads as ""
//
// Query strings are application/x-www-form-urlencoded: split at "&" (empty
// pieces skipped), each piece at its first "=" into key and value (no "=":
// the value is empty); in both "+" is a space and "%" with two hexadecimal
// digits is that byte (any other "%" stays as it is); bytes that do not make
// well-formed UTF-8 become U+FFFD. One exception: in the value of an
// unsigned integer field "+" stands for itself, so that "limit=+20" reads 20
// as "limit=%2B20" does (and "limit=%2020" is refused for its space).
//
// Reading a record from pairs, in their order:
// - A key is matched exactly against the field keys; a key that is no field
//   is skipped; a field key given twice is "duplicate field `key`".
// - A text field takes the value unchanged, the empty text included.
// - An unsigned integer field takes one or more decimal digits, optionally
//   after one "+", within the kind's range; anything else (empty, "-1", " 1",
//   "1.5") is "invalid value: string \"...\", expected u64" with the key as
//   its path.
// - Then "missing field `key`" for the first required field not given;
//   optional fields not given are absent.
// Errors are kData and carry no position.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"

namespace fenndb::records {

struct FormPair {
  std::string key;
  std::string value;
  bool operator==(const FormPair&) const = default;
};

// One key or value of a query string, decoded as above; `plus_is_space`
// false keeps "+" as it is.
std::string form_decode(std::string_view text, bool plus_is_space = true);
// The decoded pairs of a query string, in their order.
std::vector<FormPair> parse_form_query(std::string_view query);

namespace query_detail {

using Status = Result<void, ReadError>;

template <class>
inline constexpr bool kAlwaysFalse = false;

Status read_unsigned(std::string_view key, std::string_view value, uint64_t max,
                     std::string_view name, uint64_t& out);

// Whether the values of the pairs are still form-encoded (a query string)
// or already decoded (path segments). Keys are always decoded.
enum class Values : uint8_t { kDecoded, kFormEncoded };

// The pieces of a query string: keys decoded, values as written.
std::vector<FormPair> split_form_query(std::string_view query);

template <class T>
Status read(std::string_view key, std::string_view value, Values form, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = form == Values::kFormEncoded ? form_decode(value) : std::string(value);
    return {};
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    const std::string text =
        form == Values::kFormEncoded ? form_decode(value, false) : std::string(value);
    uint64_t v = 0;
    FENNDB_TRY(read_unsigned(key, text, std::numeric_limits<T>::max(), integer_name<T>(), v));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    return read(key, value, form, out.emplace());
  } else {
    static_assert(kAlwaysFalse<T>, "a query field is a text or an unsigned integer");
  }
}

ReadError error(std::string path, std::string message);

template <DeclaredRecord T>
Result<T, ReadError> read_pairs(std::span<const FormPair> pairs, Values form) {
  static constexpr auto kDecl = declaration_of<T>();
  using Decl = std::remove_cv_t<decltype(kDecl)>;
  std::array<bool, Decl::kSize> seen{};
  T out{};
  for (const FormPair& p : pairs) {
    const size_t i = field_index(kDecl, p.key);
    if (i == Decl::kSize) continue;
    if (seen[i]) return error("", duplicate_field(p.key));
    seen[i] = true;
    Status st;
    visit_field(kDecl, i, [&](const auto& fd) { st = read(p.key, p.value, form, out.*fd.member); });
    FENNDB_TRY(std::move(st));
  }
  if (auto missing = complete_record(kDecl, seen, out)) return error("", missing_field(*missing));
  return out;
}

}  // namespace query_detail

// Decoded pairs, such as a route's named path segments.
template <DeclaredRecord T>
Result<T, ReadError> from_pairs(std::span<const FormPair> pairs) {
  return query_detail::read_pairs<T>(pairs, query_detail::Values::kDecoded);
}

// A query string, the text after "?"; none (no "?") reads as "".
template <DeclaredRecord T>
Result<T, ReadError> from_query(std::optional<std::string_view> query) {
  const std::vector<FormPair> pairs = query_detail::split_form_query(query.value_or(""));
  return query_detail::read_pairs<T>(pairs, query_detail::Values::kFormEncoded);
}

}  // namespace fenndb::records
