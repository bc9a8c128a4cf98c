#include "engine/deletion_record.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

Bytes hex(const std::string& h) {
  Bytes out;
  EXPECT_TRUE(from_hex(h, out)) << h;
  return out;
}

TEST(DeletionRecord, EncodesTheExactBytes) {
  auto bytes = encode_deletion_record({"/a", 1000, std::nullopt});
  ASSERT_TRUE(bytes.ok()) << error_of(bytes);
  EXPECT_EQ(to_hex(*bytes), "02002f61e8030000000000000000");

  auto with_reason = encode_deletion_record({"/a", -1, "gc"});
  ASSERT_TRUE(with_reason.ok()) << error_of(with_reason);
  EXPECT_EQ(to_hex(*with_reason), "02002f61ffffffffffffffff02006763");
}

TEST(DeletionRecord, RoundTrips) {
  const DeletionRecord cases[] = {
      {"/a", 1000, std::nullopt},
      {"/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.txt", -5, "moved away"},
      {"", 0, std::nullopt},
      {std::string(65535, 'p'), INT64_MAX, std::string(65535, 'r')},
  };
  for (const DeletionRecord& record : cases) {
    auto bytes = encode_deletion_record(record);
    ASSERT_TRUE(bytes.ok()) << error_of(bytes);
    EXPECT_EQ(bytes->size(), 12 + record.path.size() + record.reason.value_or("").size());
    auto back = decode_deletion_record(*bytes, kDeletionRecordVersion);
    ASSERT_TRUE(back.ok()) << error_of(back);
    EXPECT_EQ(*back, record);
  }
}

TEST(DeletionRecord, EmptyReasonComesBackAbsent) {
  auto bytes = encode_deletion_record({"/a", 1000, ""});
  ASSERT_TRUE(bytes.ok()) << error_of(bytes);
  EXPECT_EQ(to_hex(*bytes), "02002f61e8030000000000000000");
  EXPECT_FALSE(decode_deletion_record(*bytes, 0)->reason.has_value());
}

// A u16 length must never wrap: 65536 bytes would be written as 0 and the
// record would read back as a different path.
TEST(DeletionRecord, LengthsThatDoNotFitAreRefused) {
  struct Case {
    DeletionRecord record;
    std::string error;
  };
  const Case cases[] = {
      {{std::string(65536, 'p'), 1, std::nullopt},
       invalid_input("Path too long: 65536 bytes exceeds u16 max (65535)")},
      {{"/a", 1, std::string(65536, 'r')},
       invalid_input("Reason too long: 65536 bytes exceeds u16 max (65535)")},
      {{std::string(70000, 'p'), 1, std::string(70000, 'r')},
       invalid_input("Path too long: 70000 bytes exceeds u16 max (65535)")},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(encode_deletion_record(c.record)), c.error);
}

TEST(DeletionRecord, DecodeFaults) {
  struct Case {
    const char* what;
    std::string hex;
    uint8_t version;
    std::string error;
  };
  const Case cases[] = {
      {"version 1", "02002f61e8030000000000000000", 1,
       EngineError::invalid_entry_version(1).debug_string()},
      {"one byte", "02", 0, kEof},
      {"path runs past the end", "05002f61", 0, kEof},
      {"path not utf-8", "02002fffe8030000000000000000", 0,
       corrupt(4, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1")},
      {"time cut short", "02002f61e80300000000", 0, kEof},
      {"reason length missing", "02002f61e803000000000000", 0, kEof},
      {"reason runs past the end", "02002f61e80300000000000003006763", 0, kEof},
      {"reason not utf-8", "02002f61e80300000000000003006763c3", 0,
       corrupt(17, "Invalid UTF-8 string: incomplete utf-8 byte sequence from index 2")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(decode_deletion_record(hex(c.hex), c.version)), c.error) << c.what;
  }
}

TEST(DeletionRecord, EveryTruncationIsEofAndTrailingBytesAreIgnored) {
  const Bytes full = *encode_deletion_record({"/docs/a.txt", 1000, "why"});
  for (size_t n = 0; n < full.size(); ++n) {
    ByteView prefix(full.data(), n);
    EXPECT_EQ(error_of(decode_deletion_record(prefix, 0)), kEof) << n;
  }
  Bytes longer = full;
  append(longer, as_bytes("extra"));
  auto back = decode_deletion_record(longer, 0);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, (DeletionRecord{"/docs/a.txt", 1000, "why"}));
}

TEST(DeletionRecord, SystemPathsGetFlagsOne) {
  struct Case {
    const char* path;
    uint8_t flags;
  };
  const Case cases[] = {
      {"/.fenndb-config/lifecycle.json", 1},
      {"/.fenndb-system/x", 1},
      {"/.fenndb-config", 1},
      {"/.fenndb-configx/a", 0},
      {"/docs/.fenndb-config/indexes.json", 0},
      {"/a", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(deletion_entry_flags(c.path), c.flags) << c.path;
}

TEST(DeletionRecord, NewRecordIsStampedNow) {
  DeletionRecord r = new_deletion_record("/a", std::nullopt);
  EXPECT_EQ(r.path, "/a");
  EXPECT_GT(r.deleted_at, 1'600'000'000'000);  // after 2020: a real clock, in milliseconds
  EXPECT_FALSE(r.reason.has_value());
}

}  // namespace
}  // namespace fenndb::engine
