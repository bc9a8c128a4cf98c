/*
 * Checks the cursor-style readers and the UTF-8 check on small in-memory buffers. Each reader
 * takes the data and a position by reference, moves the position past what it read, and leaves it
 * alone on failure, so successive reads chain through one `pos`.
 */
#include "engine/binary_utils.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

TEST(BinaryUtils, ReadersAdvanceOnlyOnSuccess) {
  const Bytes data = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
  size_t pos = 0;
  // Integers are little-endian: bytes 34 12 read as 0x1234.
  EXPECT_EQ(*read_u16_at(data, pos), 0x1234);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(*read_u32_at(data, pos), 0x12345678u);
  EXPECT_EQ(pos, 6u);
  // One byte is left at position 6, too few for any of these three reads.
  EXPECT_EQ(error_of(read_u16_at(data, pos)), kEof);
  EXPECT_EQ(error_of(read_u32_at(data, pos)), kEof);
  EXPECT_EQ(error_of(read_bytes_at(data, pos, 2)), kEof);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(*read_bytes_at(data, pos, 1), Bytes{0xAA});
  EXPECT_EQ(pos, 7u);
  // A zero-length read exactly at the end succeeds.
  EXPECT_EQ(*read_bytes_at(data, pos, 0), Bytes{});
}

TEST(BinaryUtils, HugeLengthIsEofNotAnOverflow) {
  const Bytes data(4, 0x41);
  size_t pos = 2;
  // Added to `pos`, these lengths wrap to 1 and 0, which a plain `pos + len <= size` test would
  // accept.
  EXPECT_EQ(error_of(read_bytes_at(data, pos, SIZE_MAX)), kEof);
  EXPECT_EQ(error_of(read_utf8_at(data, pos, SIZE_MAX - 1)), kEof);
  // Starting beyond the end must fail too, though 4 - 9 wraps to a huge remainder.
  size_t past_end = 9;
  EXPECT_EQ(error_of(read_u16_at(data, past_end)), kEof);
  EXPECT_EQ(pos, 2u);
}

TEST(BinaryUtils, Utf8FaultMatchesDecoderDescription) {
  struct Case {
    Bytes bytes;
    std::string fault;  // empty: valid
  };
  const Case cases[] = {
      {to_bytes("plain"), ""},
      {to_bytes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), ""},  // é € 😀
      {{'a', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},              // overlong
      {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {{0xE2, 0x82, 0x28}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {{'x', 0xF0, 0x9F, 0x98, 0x28}, "invalid utf-8 sequence of 3 bytes from index 1"},
      {{'a', 'b', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
      {{0xC3}, "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    auto fault = check_utf8(c.bytes);
    EXPECT_EQ(fault ? fault->describe() : "", c.fault) << to_hex(c.bytes);
  }
}

TEST(BinaryUtils, ReadUtf8ReportsOffsetAfterTheString) {
  const Bytes data = {'o', 'k', 'a', 0xFE, 'b', 'z'};
  size_t pos = 0;
  EXPECT_EQ(*read_utf8_at(data, pos, 2), "ok");
  // The 5 is the buffer position after the string (2 + 3), while index 1 counts from the string's
  // own start.
  EXPECT_EQ(error_of(read_utf8_at(data, pos, 3)),
            corrupt(5, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1"));
  EXPECT_EQ(pos, 2u);
}

}  // namespace
}  // namespace fenndb::engine
