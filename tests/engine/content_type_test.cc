/*
 * Pins down how a content type is chosen for stored bytes, using tables of inputs and expected
 * strings. A type the caller gives is tried first; if it carries no information, the bytes decide.
 * That second path is tested whole through detect_content_type and in its two halves:
 * sniff_media_type for the raw answer, resolve_detected_type for turning that answer into the
 * final type.
 */
#include "engine/content_type.h"

#include <gtest/gtest.h>

namespace fenndb::engine {
namespace {

using namespace std::string_view_literals;

// A PNG signature and the header chunk of a 1x1 image, 29 bytes, ending before the chunk's
// checksum: detection has to work without a complete image.
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
                    'R',  0,   0,   0,   1,    0,    0,    0,    1, 8, 2, 0,  0,   0};

// The tail starts at offset n exactly, which lets a case place a byte just before, across or after
// the sniffing limit.
Bytes text_then(size_t n, std::string_view tail) {
  Bytes b(n, 'a');
  append(b, as_bytes(tail));
  return b;
}

// An empty string and application/octet-stream count as saying nothing. Any other given type here
// stands even when the bytes contradict it, as with text given as image/png.
TEST(ContentType, GivenTypeWinsUnlessItSaysNothing) {
  struct Case {
    Bytes data;
    std::optional<std::string_view> given;
    std::string expected;
  };
  const Case cases[] = {
      {to_bytes("hello\n"), "image/png", "image/png"},
      {{}, "Application/JSON", "Application/JSON"},  // kept as given
      {kPng, "", "image/png"},
      {kPng, "application/octet-stream", "image/png"},
      {to_bytes("hello\n"), "application/octet-stream", "text/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_content_type(c.data, c.given), c.expected);
}

TEST(ContentType, SniffedTypes) {
  struct Case {
    const char* what;
    Bytes data;
    std::string expected;
  };
  // The long rows fix the text check's window at 8192 bytes. A two-byte character after 8190
  // letters ends exactly there and passes; after 8191 its second byte falls outside, and the cut
  // character makes the data binary; bad bytes from offset 8192 on go unseen. The mp4 literal is
  // split before "ftyp" because a hex escape would swallow the f.
  const Case cases[] = {
      {"empty", {}, "application/octet-stream"},
      {"line of text", to_bytes("hello\n"), "text/plain"},
      {"tabs and CRLF", to_bytes("a\tb\r\n"), "text/plain"},
      {"control bytes", {0x00, 0x01, 0x02}, "application/octet-stream"},
      {"escape in text", to_bytes("ab\x1b[0m"), "application/octet-stream"},
      {"10,000 letters", Bytes(10'000, 'a'), "text/plain"},
      {"8190 letters and a character", text_then(8190, "\xC3\xA9"), "text/plain"},
      {"character cut at the limit", text_then(8191, "\xC3\xA9"), "application/octet-stream"},
      {"bad bytes past the limit", text_then(8192, "\xFF\x01"), "text/plain"},
      {"not UTF-8", to_bytes("caf\xE9"), "application/octet-stream"},
      {"html is text here", to_bytes("<html><body>x</body></html>\n"), "text/plain"},
      {"png signature", kPng, "image/png"},
      {"jpeg", to_bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF"), "image/jpeg"},
      {"gzip", {0x1F, 0x8B, 0x08, 0x00}, "application/gzip"},
      {"pdf", to_bytes("%PDF-1.7\n"), "application/pdf"},
      {"mp4", to_bytes(std::string_view("\x00\x00\x00\x20" "ftypisom\x00\x00\x02\x00", 16)), "video/mp4"},
      {"quicktime", to_bytes(std::string_view("\x00\x00\x00\x14" "ftypqt  ", 12)), "video/quicktime"},
      {"webp", to_bytes("RIFF\x24\x00\x00\x00WEBPVP8 "sv), "image/webp"},
      {"riff of another kind", to_bytes("RIFF\x24\x00\x00\x00ABCD"sv), "application/octet-stream"},
      {"webm", to_bytes("\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"), "video/webm"},
      {"signature cut short", {0x89, 'P', 'N'}, "application/octet-stream"},
      {"postscript is not plain text", to_bytes("%!PS-Adobe-3.0\n"), "application/postscript"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect_content_type(c.data, std::nullopt), c.expected) << c.what;
}

// The raw answer for no data differs from the application/octet-stream that callers get; the
// resolving step translates it.
TEST(ContentType, DetectorAnswerForEmptyData) {
  EXPECT_EQ(sniff_media_type({}), "application/x-empty");
}

TEST(ContentType, ResolvesTheDetectorsAnswer) {
  const Bytes text = to_bytes("plain words");
  // 0xFF never occurs in UTF-8, so these bytes cannot pass as text.
  const Bytes binary = {0xFF, 0x00};
  struct Case {
    std::optional<std::string_view> detected;
    Bytes data;
    std::string expected;
  };
  // The data matters just for a vague or absent answer: image/gif stays although the bytes are
  // text.
  const Case cases[] = {
      {"application/mp4", binary, "video/mp4"},
      {"application/x-empty", {}, "application/octet-stream"},
      {"application/octet-stream", text, "text/plain"},
      {"application/octet-stream", binary, "application/octet-stream"},
      {std::nullopt, text, "text/plain"},  // a failed detector counts as octet-stream
      {std::nullopt, binary, "application/octet-stream"},
      {"image/gif", text, "image/gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_detected_type(c.detected, c.data), c.expected);
}

}  // namespace
}  // namespace fenndb::engine
