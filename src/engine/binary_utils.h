// Cursor readers shared by the engine's record decoders, and the UTF-8 check
// whose description of a fault ends up in CorruptEntry reasons.
//
// Every reader takes the whole record and a read position. On success it
// returns what it read and advances `pos` past it; on failure `pos` is left
// unchanged. A reader never allocates more than the bytes it was given: the
// length is checked against what remains before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Where the first invalid UTF-8 sequence of a byte string starts, and its
// length in bytes; `error_len` is empty when the string ends inside an
// otherwise valid sequence.
struct Utf8Fault {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string describe() const;
};

// Empty when `bytes` is valid UTF-8 (surrogates and overlong forms are invalid).
std::optional<Utf8Fault> check_utf8(ByteView bytes);
inline bool is_valid_utf8(ByteView bytes) { return !check_utf8(bytes).has_value(); }

// Little-endian integers; UnexpectedEof when fewer bytes remain.
EngineResult<uint16_t> read_u16_at(ByteView data, size_t& pos);
EngineResult<uint32_t> read_u32_at(ByteView data, size_t& pos);
EngineResult<uint64_t> read_u64_at(ByteView data, size_t& pos);
EngineResult<int64_t> read_i64_at(ByteView data, size_t& pos);

// A copy of the next `len` bytes; UnexpectedEof when fewer remain.
EngineResult<Bytes> read_bytes_at(ByteView data, size_t& pos, size_t len);

// The next `len` bytes as text. UnexpectedEof when fewer remain; CorruptEntry
// "Invalid UTF-8 string: {fault}" when they are not UTF-8, its offset being
// the position just after those bytes within `data`.
EngineResult<std::string> read_utf8_at(ByteView data, size_t& pos, size_t len);

}  // namespace fenndb::engine
