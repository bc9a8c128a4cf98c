/*
 * Builds the wording of reading faults in two layers. The describe functions name a found value
 * and the struct functions name what was wanted; such texts can serve as the `found` and
 * `expected` arguments of builders like invalid_type, whose result is the bare fault.
 * ReadError::to_string then puts the path in front and the place behind, so the builders leave
 * both out. KeyPath::to_string renders a path in the same dotted form. The functions share no
 * state and return new strings.
 */
#include "records/read_error.h"

#include <cstdio>
#include <initializer_list>

namespace fenndb::records {

std::string ReadError::to_string() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (position) {
    out += " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
  }
  return out;
}

std::string KeyPath::to_string() const {
  std::string out;
  for (const Segment& s : segments_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      // Tests the text built so far, not the segment's number: key "a", index 0, key "b" gives
      // "a[0].b", and a path that starts with an index gets no leading dot.
      if (!out.empty()) out += ".";
      out += s.key;
    }
  }
  return out;
}

namespace {

// Joins the pieces; plain appends keep GCC's -Wrestrict quiet.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::string missing_field(std::string_view key) { return join({"missing field `", key, "`"}); }

std::string duplicate_field(std::string_view key) { return join({"duplicate field `", key, "`"}); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return join({"invalid type: ", found, ", expected ", expected});
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return join({"invalid value: ", found, ", expected ", expected});
}

std::string invalid_length(size_t length, std::string_view expected) {
  return join({"invalid length ", std::to_string(length), ", expected ", expected});
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string out = join({"unknown variant `", found, "`, expected "});
  auto quoted = [](std::string_view v) { return join({"`", v, "`"}); };
  if (variants.empty()) return out + "there are no variants";
  if (variants.size() == 1) return out + quoted(variants[0]);
  if (variants.size() == 2) return out + quoted(variants[0]) + " or " + quoted(variants[1]);
  out += "one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += quoted(variants[i]);
  }
  return out;
}

std::string struct_expectation(std::string_view record_name) {
  return join({"struct ", record_name});
}

std::string struct_length_expectation(std::string_view record_name, size_t fields) {
  return join({"struct ", record_name, " with ", std::to_string(fields),
               fields == 1 ? " element" : " elements"});
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  // Unsigned matters here: as negative signed chars, UTF-8 bytes from 0x80 up would pass the `c <
  // 0x20` test and be escaped. This way they are copied one by one and multi-byte characters stay
  // whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Takes the digits as text, so a number too large for any integer type can still be shown.
std::string describe_integer(std::string_view digits) { return join({"integer `", digits, "`"}); }

std::string describe_float(std::string_view text) { return join({"floating point `", text, "`"}); }

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

}  // namespace fenndb::records
