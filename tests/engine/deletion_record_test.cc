/*
 * Checks the deletion record codec against exact bytes: a record is encoded, compared with its hex
 * layout and decoded again, then a good encoding is cut or altered to see which error comes back.
 * The layout is a 2-byte path length, the path, an 8-byte time, a 2-byte reason length and the
 * reason, with numbers little-endian. The last test pins the limit that the 2-byte lengths put on
 * both texts.
 */
#include "engine/deletion_record.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

TEST(DeletionRecord, EncodesTheLayoutAndReadsItBack) {
  DeletionRecord r{"/docs/a.txt", 1000, std::nullopt};
  auto bytes = encode_deletion_record(r);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(to_hex(*bytes),
            "0b00"                    // path length 11
            "2f646f63732f612e747874"  // "/docs/a.txt"
            "e803000000000000"        // 1000
            "0000");                  // no reason
  auto back = decode_deletion_record(*bytes, 0);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, r);

  DeletionRecord with_reason{"/x", -5, "gone"};
  Bytes encoded = *encode_deletion_record(with_reason);
  // 12 is 2 + 2 + 8 for length, path and time; the reason adds its own 2-byte length and 4 bytes.
  EXPECT_EQ(encoded.size(), 12u + 2 + 4);
  encoded.push_back(0x99);  // trailing bytes are ignored
  EXPECT_EQ(*decode_deletion_record(encoded, 0), with_reason);
  // An empty reason is absent.
  EXPECT_EQ(decode_deletion_record(*encode_deletion_record({"/x", 1, ""}), 0)->reason,
            std::nullopt);
}

TEST(DeletionRecord, DecodingRefusesWhatIsNotARecord) {
  // 18 bytes: the path at 2 to 4, the time at 5 to 12, the reason's length at 13 and the reason at
  // 15 to 17. The cuts below each end inside or just before one of these fields, and the 5 and 18
  // expected with bad UTF-8 are the offsets just past the damaged text.
  const Bytes good = *encode_deletion_record({"/ab", 7, "why"});
  struct Case {
    const char* name;
    Bytes value;
    uint8_t version;
    std::string expected;
  };
  Bytes bad_path = good;
  bad_path[2] = 0xFF;  // first path byte
  Bytes bad_reason = good;
  bad_reason[bad_reason.size() - 1] = 0xE2;  // a lead byte with nothing after it
  const Case cases[] = {
      {"version 1", good, 1, EngineError::invalid_entry_version(1).debug_string()},
      {"empty", {}, 0, kEof},
      {"path cut short", Bytes(good.begin(), good.begin() + 4), 0, kEof},
      {"no time", Bytes(good.begin(), good.begin() + 5), 0, kEof},
      {"time cut short", Bytes(good.begin(), good.begin() + 10), 0, kEof},
      {"no reason length", Bytes(good.begin(), good.begin() + 13), 0, kEof},
      {"reason cut short", Bytes(good.begin(), good.end() - 1), 0, kEof},
      {"path not UTF-8", bad_path, 0,
       corrupt(5, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0")},
      {"reason not UTF-8", bad_reason, 0,
       corrupt(18, "Invalid UTF-8 string: incomplete utf-8 byte sequence from index 2")},
  };
  for (const Case& c : cases) {
    auto r = decode_deletion_record(c.value, c.version);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().debug_string(), c.expected) << c.name;
  }
}

TEST(DeletionRecord, TextsTooLongForTheirLengthFieldAreRefused) {
  const std::string big(65536, 'a');
  EXPECT_EQ(error_of(encode_deletion_record({big, 0, std::nullopt})),
            invalid_input("Path too long: 65536 bytes exceeds u16 max (65535)"));
  EXPECT_EQ(error_of(encode_deletion_record({"/a", 0, big})),
            invalid_input("Reason too long: 65536 bytes exceeds u16 max (65535)"));
  EXPECT_TRUE(encode_deletion_record({std::string(65535, 'a'), 0, std::nullopt}).ok());
}

}  // namespace
}  // namespace fenndb::engine
