// Query strings (application/x-www-form-urlencoded):
//
//   query  = [ piece *( "&" piece ) ]         empty pieces are skipped
//   piece  = key [ "=" value ]                split at the first "="
//   key, value: any bytes; "+" is a space, "%" HEXDIG HEXDIG is that byte,
//               a "%" without two hexadecimal digits is kept as it is
//   unsigned = [ "+" ] 1*DIGIT                within the field's range; in its
//                                             value "+" is not a space
#include "records/query_form.h"

#include "records/utf8.h"

namespace fenndb::records {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      bytes.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
      continue;
    }
    bytes.push_back(c);
  }
  return to_utf8_lossy(bytes);
}

std::vector<FormPair> parse_form_query(std::string_view query) {
  std::vector<FormPair> pairs = query_detail::split_form_query(query);
  for (FormPair& p : pairs) p.value = form_decode(p.value);
  return pairs;
}

namespace query_detail {

std::vector<FormPair> split_form_query(std::string_view query) {
  std::vector<FormPair> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.push_back({form_decode(piece.substr(0, eq)), std::string(value)});
  }
  return pairs;
}

ReadError error(std::string path, std::string message) {
  ReadError err;
  err.category = ReadError::Category::kData;
  err.path = std::move(path);
  err.message = std::move(message);
  return err;
}

Status read_unsigned(std::string_view key, std::string_view value, uint64_t max,
                     std::string_view name, uint64_t& out) {
  auto refuse = [&] {
    return error(std::string(key), invalid_value(describe_string(value), name));
  };
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return refuse();
    v = v * 10 + d;
  }
  out = v;
  return {};
}

}  // namespace query_detail
}  // namespace fenndb::records
