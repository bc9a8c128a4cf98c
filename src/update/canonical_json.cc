/*
 * Writes a JSON value as one fixed text, without white space and with sorted members, so that the
 * order in which members were stored does not show. write_value picks the form by type and
 * recurses through arrays and, by way of write_object, through objects; strings and member names
 * go through write_string, floats through ecmascript_number. The first value that cannot be
 * written stops the walk, and its reason travels up in place of the text.
 */
#include "update/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/utf8.h"

namespace fenndb::update {
namespace {

using records::JsonValue;

// 9007199254740991. Beyond it a reader that keeps numbers as doubles can confuse neighbours: 2^53
// + 1 would read back as 2^53.
constexpr uint64_t kLargestExactInteger = (uint64_t{1} << 53) - 1;

// The UTF-16 code units of well-formed UTF-8 text; none when it is not.
std::optional<std::u16string> utf16_units(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = records::utf8_sequence_length(s, i);
    if (n == 0) return std::nullopt;
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    uint32_t cp = 0;
    if (n == 1) cp = b(0);
    if (n == 2) cp = ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    if (n == 3) cp = ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (n == 4) cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    if (cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

Result<void, std::string> write_string(std::string_view s, std::string& out) {
  // The whole text is checked before anything is appended, so a malformed string adds nothing to
  // `out`.
  for (size_t i = 0; i < s.size();) {
    if (records::utf8_sequence_length(s, i) == 0) return std::string("a string is not well-formed UTF-8");
    i += records::utf8_sequence_length(s, i);
  }
  out += '"';
  // Going byte by byte is sound here: the bytes of a multi-byte character are 0x80 or above, match
  // no case and are copied unchanged.
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return {};
}

// Declared ahead because write_object and write_value call each other.
Result<void, std::string> write_value(const JsonValue& v, std::string& out);

Result<void, std::string> write_object(const JsonValue& v, std::string& out) {
  // The pointers refer into `v`, which must stay unchanged until the members are written.
  struct Member {
    std::u16string order;
    const std::string* name;
    const JsonValue* value;
  };
  std::vector<Member> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto units = utf16_units(it.key());
    if (!units) return std::string("a member name is not well-formed UTF-8");
    members.push_back({std::move(*units), &it.key(), &it.value()});
  }
  // UTF-16 order is not UTF-8 byte order: U+1F600 starts with 0xD83D and sorts before U+FF5E,
  // though its UTF-8 bytes are greater.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.order < b.order; });
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    if (auto w = write_string(*members[i].name, out); !w) return w;
    out += ':';
    if (auto w = write_value(*members[i].value, out); !w) return w;
  }
  out += '}';
  return {};
}

Result<void, std::string> write_value(const JsonValue& v, std::string& out) {
  switch (v.type()) {
    case JsonValue::value_t::null: out += "null"; return {};
    case JsonValue::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case JsonValue::value_t::string: return write_string(v.get_ref<const std::string&>(), out);
    case JsonValue::value_t::number_unsigned: {
      const uint64_t n = v.get<uint64_t>();
      if (n > kLargestExactInteger) return fmt::format("integer {} is beyond 2^53 - 1", n);
      out += std::to_string(n);
      return {};
    }
    case JsonValue::value_t::number_integer: {
      const int64_t n = v.get<int64_t>();
      // Negated as unsigned because the lowest int64_t has no positive counterpart; this way it
      // gives 2^63 without overflow.
      const uint64_t magnitude = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      if (magnitude > kLargestExactInteger) return fmt::format("integer {} is beyond 2^53 - 1", n);
      out += std::to_string(n);
      return {};
    }
    case JsonValue::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::string("a number is not finite");
      // A float with a whole value loses its fraction, so 1.0 is written as "1", like the integer.
      // The 2^53 - 1 limit is not applied to floats.
      out += ecmascript_number(d);
      return {};
    }
    case JsonValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto w = write_value(item, out); !w) return w;
      }
      out += ']';
      return {};
    }
    case JsonValue::value_t::object: return write_object(v, out);
    // Reached by the library's binary and discarded values.
    default: return std::string("a value has no JSON form");
  }
}

}  // namespace

// `v` must be finite, as write_value ensures: the parsing below relies on an exponent, which
// infinities and NaN do not have.
std::string ecmascript_number(double v) {
  if (v == 0) return "0";  // -0 as well
  std::string out;
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // The shortest digits that read back as `v`, as d.ddde[+-]x.
  char buf[64];
  // At most 17 digits, a dot and an exponent such as "e+308" are written, so the buffer suffices
  // and the error code can be ignored.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is stepped over; a "-" is read as part of the
  // number.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // v = 0.digits * 10^n
  // Whole numbers up to 21 digits: 1500 has digits "15", k = 2 and n = 4, so two zeros follow.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has "125" and n = 2.
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.00015 has "15" and n = -3, so three zeros come first.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // The rest takes an exponent: 1e21 has n = 22 and gives "1e+21", 1e-7 has n = -6 and gives
    // "1e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

Result<std::string, std::string> canonical_json(const records::JsonValue& value) {
  std::string out;
  // On failure the partly written text is dropped, so a caller gets a complete text or a reason.
  if (auto w = write_value(value, out); !w) return unexpected(std::move(w).error());
  return out;
}

}  // namespace fenndb::update
