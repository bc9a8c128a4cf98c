// Content-Type values, as far as the JSON check reads them:
//
//   value   = OWS type "/" subtype OWS [ ";" anything ]
//   type, subtype = 1*tchar                   compared without case
//   JSON    = type "application" and subtype "json" or ending in "+json"
#include "records/request_input.h"

namespace fenndb::records {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower_text` must already be lower case, since only `s` is folded; an upper-case letter in it
// would never match.
bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_text[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A missing path parameter `id` gives "Invalid URL: missing field `id`", because query and path
// errors carry no position to append.
RequestRefusal refusal(uint16_t status, std::string_view text, const ReadError& error) {
  return {status, std::string(text) + ": " + error.to_string()};
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ";" find returns npos and substr keeps the whole text. "application/json ; x" is cut
  // to "application/json " and then trimmed; what follows the ";" is not looked at.
  const std::string_view essence = trim_ows(content_type.substr(0, content_type.find(';')));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  // Refuses an empty half, an inner space or a second slash ("application/json/x" leaves the
  // subtype "json/x"). The suffix test below looks only at the end of the subtype, so it relies on
  // this check.
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!equals_lower(type, "application")) return false;
  constexpr std::string_view kSuffix = "+json";
  return equals_lower(subtype, "json") ||
         (subtype.size() > kSuffix.size() &&
          equals_lower(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

RequestRefusal body_refusal(const ReadError& error) {
  return error.is_data() ? refusal(422, kBodyDoesNotFit, error) : refusal(400, kBodyNotJson, error);
}

RequestRefusal query_refusal(const ReadError& error) {
  return refusal(400, kQueryDoesNotFit, error);
}

RequestRefusal path_refusal(const ReadError& error) { return refusal(400, kPathDoesNotFit, error); }

}  // namespace fenndb::records
