/*
 * Cleans, encodes, resolves and compares the URLs of the HTTP client. The centre is prepare_url:
 * it splits off scheme and authority by hand, encodes the rest with encode_reference, lets
 * Boost.URL parse the joined text and rebuilds it in one form. Both resolve_location and origin_of
 * go through it, so redirect targets and origins are judged on that same form, and
 * authorization_may_follow compares two such origins. The encoders work byte by byte on unsigned
 * char, so bytes above 0x7F do not turn negative in the range tests.
 */
#include "remote/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace fenndb::remote {
namespace {

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Two digits with a leading zero, as an escape needs: a line feed gives "%0A", not "%A".
void append_pct(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// Length of the Unicode white-space character at s[i], 0 when there is none.
size_t white_space_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : kMulti)
    if (rest.starts_with(m)) return m.size();
  // U+2000..U+200A: E2 80 80..8A
  if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

// Tries each start offset, because the last byte alone does not identify a UTF-8 character. At
// most one length can match: the one-byte cases are ASCII, while a multi-byte blank ends in a byte
// of 0x80 or more. A trailing no-break space (C2 A0) fails at length 1 and matches at 2.
size_t white_space_before(std::string_view s) {
  // The longest white-space character ending at s.size().
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (white_space_at(s, s.size() - len) == len) return len;
  return 0;
}

// Characters RFC 3986 allows literally after the authority (with '%', which
// is checked separately).
bool allowed_in_rest(unsigned char c) {
  return is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes what a URL reference cannot hold literally; a backslash is
// a slash (http and https treat it so). A '#' starts the fragment, which is
// dropped.
std::string encode_reference(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '#') break;
    if (c == '\\') {
      out += '/';
    } else if (c == '%') {
      // A complete escape is kept so that encoded text is not encoded twice; any other percent
      // sign is escaped itself. "%20" stays as it is, "%zz" becomes "%25zz", and a final "%2"
      // becomes "%252".
      bool valid = i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
                   is_hex(static_cast<unsigned char>(text[i + 2]));
      if (valid) out += '%'; else out += "%25";
    } else if (allowed_in_rest(c)) {
      out += static_cast<char>(c);
    } else {
      append_pct(out, c);
    }
  }
  return out;
}

}  // namespace

std::string normalize_base_url(std::string_view url) {
  size_t b = 0;
  while (b < url.size()) {
    size_t w = white_space_at(url, b);
    if (w == 0) break;
    b += w;
  }
  std::string_view s = url.substr(b);
  while (size_t w = white_space_before(s)) s.remove_suffix(w);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return fmt::format("http://{}", s);
}

std::string encode_query_path(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      append_pct(out, c);
  }
  return out;
}

bool has_parent_segment(std::string_view path) {
  size_t start = 0;
  // Runs one step past the last byte so that the final piece is compared too; the size test must
  // stay in front of path[i] for that step. "a/.." is found at i = 4, while "a/..b" and "..." do
  // not match.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (path.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

// Shares the byte set of encode_query_path, so a change there changes paths as well. Expects raw
// text: "%20" in the input comes out as "%2520".
std::string encode_url_path(std::string_view path) {
  return encode_query_path(path);
}

// Differs from encode_query_path only in the slash, which is encoded here: "a/b" gives "a%2Fb".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      append_pct(out, c);
  }
  return out;
}

std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Empty text passes; 0x7F and the bytes of non-ASCII characters do not.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

Result<std::string, std::string> prepare_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return unexpected(std::string("relative URL without a base"));
  std::string scheme = ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return unexpected(std::string("URL scheme is not supported"));
  std::string_view after = text.substr(sep + 3);
  size_t end = after.find_first_of("/?#\\");
  std::string_view authority = after.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  // Only the part after the authority is encoded. A character that an authority may not hold
  // reaches parse_uri unchanged and makes it fail.
  std::string candidate = scheme + "://" + std::string(authority) + encode_reference(rest);
  auto parsed = boost::urls::parse_uri(candidate);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return unexpected(std::string("invalid URL"));
  const auto& u = *parsed;
  if (u.has_userinfo()) return unexpected(std::string("invalid URL"));
  std::string out = scheme + "://" + ascii_lower(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    std::string_view port = u.port();
    uint32_t n = 0;
    // The sum may wrap on a long digit string, but the size test below refuses more than five
    // digits, and five reach 99999 at most, so n is exact whenever it is used. "70000" fails on
    // its value; "00080" counts as 80 and is dropped for http.
    for (char c : port) n = n * 10 + static_cast<uint32_t>(c - '0');
    if (port.size() > 5 || n > 65535) return unexpected(std::string("invalid port number"));
    if (!((scheme == "http" && n == 80) || (scheme == "https" && n == 443))) out += ":" + std::to_string(n);
  }
  out += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  return out;
}

Result<std::string, std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return unexpected(std::string("invalid base URL"));
  std::string ref;
  auto sep = location.find("://");
  auto first_delim = location.find_first_of("/?#\\");
  if (sep != std::string_view::npos && (first_delim == std::string_view::npos || sep < first_delim)) {
    return prepare_url(location);  // absolute
  }
  ref = encode_reference(location);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return unexpected(std::string("invalid Location"));
  boost::urls::url out;
  auto rv = boost::urls::resolve(*b, *r, out);
  if (!rv) return unexpected(std::string("invalid Location"));
  // The second pass applies the scheme, user info and port rules to the resolved URL too, and
  // brings it to the common form.
  return prepare_url(out.buffer());
}

std::optional<Origin> origin_of(std::string_view url) {
  auto prepared = prepare_url(url);
  if (!prepared) return std::nullopt;
  auto u = boost::urls::parse_uri(*prepared);
  if (!u) return std::nullopt;
  Origin o{ascii_lower(u->scheme()), ascii_lower(u->encoded_host()), 0};
  o.port = u->has_port() ? u->port_number() : (o.scheme == "https" ? 443 : 80);
  return o;
}

bool authorization_may_follow(std::string_view from, std::string_view to) {
  auto a = origin_of(from), b = origin_of(to);
  if (!a || !b) return false;
  if (*a == *b) return true;
  return a->scheme == "http" && b->scheme == "https" && a->host == b->host && a->port == 80 && b->port == 443;
}

std::string status_text(uint16_t status) {
  static const std::pair<uint16_t, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Steps by the length that each lead byte announces, so n counts characters, not bytes: for "éa"
// and n = 1 the result is the two bytes of "é". A stray continuation byte counts as one character,
// and the clamp to text.size() keeps a character cut off at the end from running past the text.
std::string take_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace fenndb::remote
