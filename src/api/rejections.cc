#include "api/rejections.h"

namespace fenndb::api {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the first `limit` characters of `s`, or npos when `s` has
// no more than `limit` characters.
size_t prefix_bytes(std::string_view s, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (chars == limit) return i;
    ++chars;
  }
  return std::string_view::npos;
}

}  // namespace

std::string cap_text(std::string_view text, size_t limit) {
  const size_t cut = prefix_bytes(text, limit);
  if (cut == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

std::string cap_quoted_values(std::string_view text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char open = text[i];
    if (open != '"' && open != '`') {
      out += open;
      ++i;
      continue;
    }
    // Find the closing quote; a backslash escapes the next byte in "...".
    size_t j = i + 1;
    while (j < text.size() && text[j] != open) {
      if (open == '"' && text[j] == '\\' && j + 1 < text.size()) ++j;
      ++j;
    }
    const std::string_view inner = text.substr(i + 1, j - i - 1);
    out += open;
    out += cap_text(inner, limit);
    if (j < text.size()) out += open;
    i = j + 1;
  }
  return out;
}

records::ReadError capped(records::ReadError error) {
  error.path = cap_text(error.path);
  error.message = cap_quoted_values(error.message);
  return error;
}

Response refusal_response(const records::RequestRefusal& refusal) {
  return text_response(static_cast<http::status>(refusal.status), refusal.text);
}

Response body_too_long() {
  return text_response(http::status::payload_too_large,
                       "Failed to buffer the request body: length limit exceeded");
}

Response body_unreadable(std::string_view transport_message) {
  return text_response(http::status::bad_request,
                       "Failed to buffer the request body: " + cap_text(transport_message));
}

Response head_too_large() {
  return text_response(http::status::request_header_fields_too_large,
                       "Request header fields too large");
}

}  // namespace fenndb::api
