// Content type of a stored file: the caller's type when it gives a useful
// one, else a sniffed one. Sniffing looks the leading bytes up in a table of
// common file signatures and sends the generic answers through a UTF-8 text
// check.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace fenndb::engine {

// The text check reads at most this many bytes of a file.
constexpr size_t kTextSniffLimit = 8192;

// `given` unchanged when it is neither empty nor "application/octet-stream";
// otherwise the sniffed type of `data`. Never fails: an unusable detector
// counts as "application/octet-stream".
std::string detect_content_type(ByteView data, std::optional<std::string_view> given);

// The media type of `data` by its signature: "application/x-empty" when
// empty, "application/octet-stream" when no signature matches.
std::optional<std::string> sniff_media_type(ByteView data);

// The answer for `data` once the detector said `detected` (none: it failed):
// "application/mp4" becomes "video/mp4"; "application/x-empty" and
// "application/octet-stream" become "text/plain" when looks_like_text(data),
// else "application/octet-stream"; anything else is kept.
std::string resolve_detected_type(std::optional<std::string_view> detected, ByteView data);

// Non-empty, the first min(size, 8192) bytes valid UTF-8 (a character cut at
// the limit counts as invalid), and every byte 0x20 or above, TAB, LF or CR.
bool looks_like_text(ByteView data);

}  // namespace fenndb::engine
