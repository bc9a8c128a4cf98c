/*
 * Turns the bytes of a body into UTF-8 text in two steps. charset_of picks an encoding from the
 * charset parameter of a Content-Type value, and decode_body applies it unless a byte-order mark
 * at the start of the bytes says otherwise. UTF-16 and windows-1252 are decoded to code points
 * that append_utf8 encodes one by one, while UTF-8 goes through to_utf8_lossy. No step reports an
 * error: unknown labels fall back to UTF-8 and broken UTF-16 gives replacement characters.
 */
#include "remote/charset.h"

#include <array>
#include <cstdint>

#include "records/utf8.h"
#include "remote/url.h"

namespace fenndb::remote {
namespace {

std::string lower_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return ascii_lower(s);
}

// Each branch spreads the bits over one to four bytes: 0x20AC takes the third and gives E2 82 AC.
// Surrogates are not checked here, so decode_utf16 must replace them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf16(std::string_view b, bool little) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    auto lo = static_cast<uint8_t>(b[i]), hi = static_cast<uint8_t>(b[i + 1]);
    return little ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    uint32_t u = unit(i);
    // A high surrogate needs two more bytes for its partner. The units D83D DE00 give 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and the extra step of 2 skips the second unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      uint32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Just the unpaired unit is replaced; the unit after it is decoded on its own in the next
    // pass.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  if (i < b.size()) append_utf8(out, 0xFFFD);  // an odd byte at the end
  return out;
}

// windows-1252 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_1252(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    // Outside this range the byte value is already the code point, so 0xE9 becomes U+00E9, while
    // 0x80 is looked up as U+20AC.
    if (c >= 0x80 && c <= 0x9F) append_utf8(out, kCp1252High[c - 0x80]);
    else append_utf8(out, c);
  }
  return out;
}

}  // namespace

Charset charset_of(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible_ascii(*content_type)) return Charset::kUtf8;
  std::string_view rest = *content_type;
  std::string label;
  size_t semi = rest.find(';');
  while (semi != std::string_view::npos) {
    rest.remove_prefix(semi + 1);
    semi = rest.find(';');
    // semi now marks the end of this parameter, or is npos for the last one, in which case substr
    // takes the whole rest and the loop ends after it.
    std::string_view param = rest.substr(0, semi);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower_trim(param.substr(0, eq)) != "charset") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.size() >= 2 && value.front() == '"') {
      value.remove_prefix(1);
      // With no closing quote, find gives npos and the whole remainder is kept.
      value = value.substr(0, value.find('"'));
    }
    label = lower_trim(value);
    // The first charset parameter decides, even if its label turns out to be unknown.
    break;
  }
  // Labels are compared in lower case, so entries must be lower case. Plain utf-16 means
  // little-endian here; a big-endian mark in the body still corrects that in decode_body.
  static constexpr std::string_view k16le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                               "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view k16be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view k1252[] = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
      "windows-1252", "x-cp1252"};
  for (auto l : k16le)
    if (label == l) return Charset::kUtf16Le;
  for (auto l : k16be)
    if (label == l) return Charset::kUtf16Be;
  for (auto l : k1252)
    if (label == l) return Charset::kWindows1252;
  return Charset::kUtf8;
}

std::string decode_body(std::string_view bytes, Charset charset) {
  // The mark is cut off before decoding, since it would otherwise come out as U+FEFF at the start
  // of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    charset = Charset::kUtf8;
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    charset = Charset::kUtf16Le;
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    charset = Charset::kUtf16Be;
  }
  switch (charset) {
    case Charset::kUtf16Le: return decode_utf16(bytes, true);
    case Charset::kUtf16Be: return decode_utf16(bytes, false);
    case Charset::kWindows1252: return decode_1252(bytes);
    case Charset::kUtf8: break;
  }
  return records::to_utf8_lossy(bytes);
}

}  // namespace fenndb::remote
