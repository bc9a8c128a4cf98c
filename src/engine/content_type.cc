#include "engine/content_type.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/binary_utils.h"

namespace fenndb::engine {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The signature catalogue: the formats people store most, by their leading
// bytes, with the media type names libmagic gives them. Looked up in a
// table instead of asking libmagic: its full catalogue costs about half a
// millisecond a call whatever the data (it walks every one of its thousands
// of tests), which made type detection most of a server's work for small
// files. What no signature claims is sent through the text check.
struct Signature {
  size_t offset;
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "II*\0"sv, "image/tiff"sv},
    Signature{0, "MM\0*"sv, "image/tiff"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "%!PS"sv, "application/postscript"sv},
    Signature{0, "{\\rtf"sv, "text/rtf"sv},
    Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
    Signature{0, "BZh"sv, "application/x-bzip2"sv},
    Signature{0, "\xfd" "7zXZ\0"sv, "application/x-xz"sv},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"sv},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
    Signature{0, "Rar!\x1a\x07"sv, "application/x-rar"sv},
    Signature{0, "fLaC"sv, "audio/flac"sv},
    Signature{0, "\0asm"sv, "application/wasm"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"sv},
};

bool has_at(ByteView data, size_t offset, std::string_view bytes) {
  return data.size() >= offset + bytes.size() && std::memcmp(data.data() + offset, bytes.data(), bytes.size()) == 0;
}

// RIFF and ISO media files name their kind a few bytes in.
std::optional<std::string_view> container_type(ByteView data) {
  if (has_at(data, 0, "RIFF")) {
    if (has_at(data, 8, "WEBP")) return "image/webp";
    if (has_at(data, 8, "WAVE")) return "audio/x-wav";
    if (has_at(data, 8, "AVI ")) return "video/x-msvideo";
    return std::nullopt;
  }
  if (has_at(data, 4, "ftyp")) {
    if (has_at(data, 8, "qt  ")) return "video/quicktime";
    if (has_at(data, 8, "M4A ")) return "audio/x-m4a";
    for (std::string_view brand : {"isom"sv, "iso2"sv, "mp41"sv, "mp42"sv, "avc1"sv}) {
      if (has_at(data, 8, brand)) return "video/mp4";
    }
    return std::nullopt;
  }
  if (has_at(data, 0, "\x1a\x45\xdf\xa3")) {
    const ByteView head = data.first(std::min<size_t>(data.size(), 64));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  return std::nullopt;
}

bool is_text_byte(uint8_t b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

bool looks_like_text(ByteView data) {
  if (data.empty()) return false;
  ByteView head = data.first(std::min(data.size(), kTextSniffLimit));
  if (!is_valid_utf8(head)) return false;
  return std::all_of(head.begin(), head.end(), is_text_byte);
}

std::string resolve_detected_type(std::optional<std::string_view> detected, ByteView data) {
  const std::string_view type = detected.value_or(kOctetStream);
  if (type == "application/mp4") return "video/mp4";
  if (type == "application/x-empty" || type == kOctetStream) {
    return looks_like_text(data) ? "text/plain" : std::string(kOctetStream);
  }
  return std::string(type);
}

std::optional<std::string> sniff_media_type(ByteView data) {
  if (data.empty()) return std::string("application/x-empty");
  for (const Signature& sig : kSignatures) {
    if (has_at(data, sig.offset, sig.bytes)) return std::string(sig.type);
  }
  if (auto type = container_type(data)) return std::string(*type);
  return std::string(kOctetStream);
}

std::string detect_content_type(ByteView data, std::optional<std::string_view> given) {
  if (given && !given->empty() && *given != kOctetStream) return std::string(*given);
  std::optional<std::string> detected = sniff_media_type(data);
  return resolve_detected_type(detected, data);
}

}  // namespace fenndb::engine
