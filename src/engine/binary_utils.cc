/*
 * Reads integers, byte runs and UTF-8 text out of a record at a moving cursor, and finds the first
 * fault in a byte string. Each reader asks has_room first and moves `pos` only after its checks
 * have passed. The integer readers share one template, while read_utf8_at relies on check_utf8,
 * whose lead-byte ranges decide how long a sequence must be.
 */
#include "engine/binary_utils.h"

#include <fmt/format.h>

namespace fenndb::engine {

namespace {

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Bounds of the second byte of a sequence led by `lead`; {0, 0} for a byte
// that cannot lead one.
struct SecondRange {
  uint8_t lo;
  uint8_t hi;
  size_t width;
};

// Narrowing the second byte shuts out overlong forms and values above U+10FFFF: E0 80 fails
// because 0x80 is below 0xA0, F4 90 because 0x90 is above 0x8F.
SecondRange second_range(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {0x80, 0xBF, 2};
  if (lead == 0xE0) return {0xA0, 0xBF, 3};
  if (lead == 0xED) return {0x80, 0x9F, 3};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {0x80, 0xBF, 3};
  if (lead == 0xF0) return {0x90, 0xBF, 4};
  if (lead >= 0xF1 && lead <= 0xF3) return {0x80, 0xBF, 4};
  if (lead == 0xF4) return {0x80, 0x8F, 4};
  return {0, 0, 0};
}

bool has_room(ByteView data, size_t pos, size_t len) {
  // Subtracting, rather than adding pos and len, keeps a huge len from wrapping round; the first
  // test keeps the subtraction from going below zero.
  return pos <= data.size() && len <= data.size() - pos;
}

template <class T>
EngineResult<T> read_le_at(ByteView data, size_t& pos) {
  if (!has_room(data, pos, sizeof(T))) return EngineError::unexpected_eof();
  T v = load_le<T>(data.data() + pos);
  pos += sizeof(T);
  return v;
}

}  // namespace

std::string Utf8Fault::describe() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Fault> check_utf8(ByteView bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    SecondRange r = second_range(lead);
    if (r.width == 0) return Utf8Fault{i, 1};
    // The fault length counts the bytes that still formed a valid prefix.
    for (size_t k = 1; k < r.width; ++k) {
      // E2 82 at the end of the input gives {0, empty}: more bytes could still complete it.
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      uint8_t b = bytes[i + k];
      bool ok = (k == 1) ? (b >= r.lo && b <= r.hi) : is_cont(b);
      // E2 82 41 gives {0, 2}: two bytes fitted before 0x41 broke the sequence.
      if (!ok) return Utf8Fault{i, k};
    }
    i += r.width;
  }
  return std::nullopt;
}

EngineResult<uint16_t> read_u16_at(ByteView data, size_t& pos) {
  return read_le_at<uint16_t>(data, pos);
}
EngineResult<uint32_t> read_u32_at(ByteView data, size_t& pos) {
  return read_le_at<uint32_t>(data, pos);
}
EngineResult<uint64_t> read_u64_at(ByteView data, size_t& pos) {
  return read_le_at<uint64_t>(data, pos);
}
EngineResult<int64_t> read_i64_at(ByteView data, size_t& pos) {
  return read_le_at<int64_t>(data, pos);
}

EngineResult<Bytes> read_bytes_at(ByteView data, size_t& pos, size_t len) {
  if (!has_room(data, pos, len)) return EngineError::unexpected_eof();
  Bytes out(data.begin() + pos, data.begin() + pos + len);
  pos += len;
  return out;
}

EngineResult<std::string> read_utf8_at(ByteView data, size_t& pos, size_t len) {
  if (!has_room(data, pos, len)) return EngineError::unexpected_eof();
  ByteView text = data.subspan(pos, len);
  if (auto fault = check_utf8(text)) {
    return EngineError::corrupt_entry(pos + len, "Invalid UTF-8 string: " + fault->describe());
  }
  pos += len;
  return std::string(as_text(text));
}

}  // namespace fenndb::engine
