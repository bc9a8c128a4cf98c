// URL helpers of the remote layer: the server base URL, the encoders of paths
// and query values, the URL form handed to libcurl, the resolution of a
// redirect's Location and the origin rules that decide where Authorization
// may go. Parsing is Boost.URL's; the WHATWG behaviour the client relies on
// (lower-case scheme and host, default ports dropped, spaces and non-ASCII
// bytes percent-encoded, a backslash read as a slash in http(s) URLs) is
// added on top here.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace fenndb::remote {

// Trims Unicode white space, removes every trailing "/", and puts "http://"
// in front when the text holds no "://". Empty stays empty. Never fails and
// validates nothing.
std::string normalize_base_url(std::string_view url);

// A query value: letters, digits and "-._~/" are copied, every other byte
// becomes "%XX" (upper-case hex).
std::string encode_query_path(std::string_view text);

// A remote path placed into a URL: every byte but letters, digits, "-._~"
// and "/" is percent-encoded, so a name's blank, "%", "?", "#", "\" or
// non-ASCII letter reaches the server as part of that name; the slashes stay
// the segment separators.
std::string encode_url_path(std::string_view path);

// True when a piece of `path` between "/" or "\\" separators is exactly
// "..": such a path would leave the folder it is meant for once a URL
// parser resolves it, so it is refused before any request.
bool has_parent_segment(std::string_view path);

// One path segment (an id): everything but letters, digits and "-._~" is
// percent-encoded, so an id can never add a segment or a query.
std::string encode_path_segment(std::string_view text);

// `path` without its leading slashes.
std::string_view strip_leading_slashes(std::string_view path);

// The absolute http(s) URL text sent to libcurl: white space around it and
// tabs and line breaks in it removed, bytes a URL cannot hold
// percent-encoded, scheme and host in lower case, a default port dropped, a
// fragment dropped. Fails with a short reason ("relative URL without a base",
// "invalid URL", "URL scheme is not supported").
Result<std::string, std::string> prepare_url(std::string_view text);

// True when every byte is a tab or 0x20..0x7E (usable Location, header and
// content-type values).
bool is_visible_ascii(std::string_view value);

// Resolves a Location value against the URL that answered; the result is in
// prepare_url form. Fails with the parser's reason.
Result<std::string, std::string> resolve_location(std::string_view base, std::string_view location);

struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;  // explicit or the scheme's default
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

// Authorization may follow a redirect from `from` to `to`: the same origin,
// or the same host moving from http on port 80 to https on port 443.
bool authorization_may_follow(std::string_view from, std::string_view to);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(uint16_t status);

// ASCII letters A..Z lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// The first `n` Unicode characters of UTF-8 text (never cut inside one).
std::string take_chars(std::string_view text, size_t n);

}  // namespace fenndb::remote
