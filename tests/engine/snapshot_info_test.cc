/*
 * Checks the byte format of snapshot records, the keys they are stored under, and the rules for
 * naming and spacing automatic snapshots. nightly() gives the valid sample that most encoder tests
 * vary, while record() builds raw bytes without the encoder, so that decoder tests can use lengths
 * and text the encoder would not produce. The record does not store its hash length, so encoder
 * and decoder must be given the same one. Error texts are compared in full where this code words
 * them, and by prefix where a JSON failure adds its own detail.
 */
#include "engine/snapshot_info.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

SnapshotInfo nightly(size_t hash_len = 32) {
  // The root hash has the length asked for, so encoding with that same length neither pads nor
  // cuts it and a round trip can compare equal.
  return SnapshotInfo{"nightly", Bytes(hash_len, 0xAB), 1000, {{"type", "manual"}}};
}

std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }

// The two lengths are written as given and not taken from the strings, so a case can claim more
// bytes than follow. The hash is filled with 0x01 and the timestamp is 7.
Bytes record(uint16_t name_len, std::string_view name, size_t hash_len, uint32_t meta_len,
             std::string_view meta) {
  Bytes out;
  put_le<uint16_t>(out, name_len);
  append(out, as_bytes(name));
  out.resize(out.size() + hash_len, 0x01);
  put_le<int64_t>(out, 7);
  put_le<uint32_t>(out, meta_len);
  append(out, as_bytes(meta));
  return out;
}

TEST(SnapshotInfo, KeyIsBlake3OfTheName) {
  // The hash covers the prefix "snap:" as well as the name, so changing the prefix would change
  // the key of every stored snapshot.
  EXPECT_EQ(*snapshot_key("nightly", 1), blake3(as_bytes("snap:nightly")));
  EXPECT_NE(*snapshot_key("nightly", 1), *snapshot_key("nightly2", 1));
  for (uint16_t algorithm : {0, 2, 3, 5}) {
    EXPECT_EQ(error_of(snapshot_key("nightly", algorithm)),
              EngineError::invalid_hash_algorithm(algorithm).debug_string());
  }
}

TEST(SnapshotInfo, EncodesTheExactBytes) {
  auto bytes = encode_snapshot_info(nightly(), 32);
  ASSERT_TRUE(bytes.ok()) << error_of(bytes);
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += "ab";
  // Integers are little-endian: the name length 7 is 0700, the timestamp 1000 (0x3E8) is e803 and
  // six zero bytes, and the 17 bytes of JSON give 11000000.
  EXPECT_EQ(to_hex(*bytes), "0700" + hex_of("nightly") + hash + "e803000000000000" + "11000000" +
                                hex_of(R"({"type":"manual"})"));
  // The 14 fixed bytes are the name length (2), the timestamp (8) and the metadata length (4);
  // with name, hash and JSON the record has 70 bytes.
  EXPECT_EQ(bytes->size(), 14u + 7 + 32 + 17);
}

TEST(SnapshotInfo, RoundTrips) {
  SnapshotInfo wide = nightly(64);
  wide.name = "auto-pre-delete 2026-07-14 09:05:03.042";
  wide.timestamp = -3;
  // Quotes, a line break and a two-byte character need correct JSON escaping and UTF-8 handling,
  // and an empty key with an empty value must survive too.
  wide.metadata = {{"type", "auto"}, {"note", "é \"quoted\"\n"}, {"", ""}};
  SnapshotInfo no_metadata = nightly();
  no_metadata.metadata.clear();
  no_metadata.name.clear();
  for (auto [info, h] : {std::pair{nightly(), size_t{32}}, std::pair{wide, size_t{64}},
                         std::pair{no_metadata, size_t{32}}}) {
    auto bytes = encode_snapshot_info(info, h);
    ASSERT_TRUE(bytes.ok()) << error_of(bytes);
    auto back = decode_snapshot_info(*bytes, h);
    ASSERT_TRUE(back.ok()) << error_of(back);
    EXPECT_EQ(*back, info);
  }
}

// A hash of the wrong length is not an error: 3 bytes gain 29 zeros at the end, and 40 bytes lose
// their last 8.
TEST(SnapshotInfo, RootHashIsPaddedOrCutToTheHashLength) {
  SnapshotInfo short_hash = nightly();
  short_hash.root_hash = {1, 2, 3};
  SnapshotInfo long_hash = nightly();
  long_hash.root_hash = Bytes(40, 9);
  Bytes padded = {1, 2, 3};
  padded.resize(32, 0);
  EXPECT_EQ(decode_snapshot_info(*encode_snapshot_info(short_hash, 32), 32)->root_hash, padded);
  EXPECT_EQ(decode_snapshot_info(*encode_snapshot_info(long_hash, 32), 32)->root_hash,
            Bytes(32, 9));
}

TEST(SnapshotInfo, EncoderRefusals) {
  SnapshotInfo longest = nightly();
  // 65535 is the largest length the u16 field can hold; one byte more would wrap to 0, so the
  // encoder has to refuse it.
  longest.name.assign(65535, 'n');
  EXPECT_TRUE(encode_snapshot_info(longest, 32).ok());
  SnapshotInfo too_long = nightly();
  too_long.name.assign(65536, 'n');
  EXPECT_EQ(error_of(encode_snapshot_info(too_long, 32)),
            invalid_input("Snapshot name too long: 65536 bytes exceeds u16 max (65535)"));

  // Names the decoder would refuse must never reach the log.
  SnapshotInfo bad_name = nightly();
  bad_name.name = "night\xFFly";
  EXPECT_EQ(error_of(encode_snapshot_info(bad_name, 32)),
            invalid_input("Snapshot name is not valid UTF-8: "
                          "invalid utf-8 sequence of 1 bytes from index 5"));
  SnapshotInfo bad_metadata = nightly();
  // 0xC3 opens a two-byte UTF-8 character that never ends, so the JSON serializer refuses the
  // value, and the encoder must return that as an error.
  bad_metadata.metadata["note"] = "\xC3";
  auto r = encode_snapshot_info(bad_metadata, 32);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Snapshot metadata failed to serialize: ", 0), 0u)
      << r.error().text();
}

// A metadata length of 0 means no metadata and must not reach the JSON parser, which would refuse
// empty text.
TEST(SnapshotInfo, EmptyMetadataReadsBothWays) {
  auto zero = decode_snapshot_info(record(1, "n", 32, 0, ""), 32);
  ASSERT_TRUE(zero.ok()) << error_of(zero);
  EXPECT_TRUE(zero->metadata.empty());
  auto braces = decode_snapshot_info(record(1, "n", 32, 2, "{}"), 32);
  ASSERT_TRUE(braces.ok()) << error_of(braces);
  EXPECT_TRUE(braces->metadata.empty());
}

TEST(SnapshotInfo, DecodeFaults) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string reason;
  };
  const std::string meta = R"({"type":"manual"})";
  // The whole record has 2 + 1 + 32 + 8 + 4 = 47 bytes. Dropping the last one leaves 43 of the 44
  // that must follow the name.
  Bytes cut_fixed = record(1, "n", 32, 0, "");
  cut_fixed.pop_back();
  // The metadata here has 17 bytes, so a claim of 18 is one too many. The claim of 0xFFFFFFFF
  // guards the length check against overflow: added to the 47 bytes before it in 32 bits, it would
  // wrap to 46 and seem to fit.
  const Case cases[] = {
      {"empty", {}, "SnapshotInfo data too short for name_length"},
      {"one byte", {0x07}, "SnapshotInfo data too short for name_length"},
      {"name cut", {0x07, 0x00, 'n', 'i'}, "SnapshotInfo data too short for name"},
      {"name not utf-8", record(2, "n\xFF", 32, 0, ""), "Invalid UTF-8 in snapshot name"},
      {"name checked before the rest", {0x01, 0x00, 0xFF}, "Invalid UTF-8 in snapshot name"},
      {"fixed part cut", cut_fixed,
       "SnapshotInfo data too short for hash + timestamp + metadata_length"},
      {"metadata cut", record(1, "n", 32, 18, meta),
       "SnapshotInfo data too short for metadata_json"},
      {"huge metadata length", record(1, "n", 32, 0xFFFFFFFF, meta),
       "SnapshotInfo data too short for metadata_json"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(decode_snapshot_info(c.bytes, 32)), corrupt(0, c.reason)) << c.what;

  // These texts carry their true length, so they pass the length checks and fail on content:
  // metadata must be a JSON object whose values are strings.
  for (const char* bad :
       {"not json", "[\"a\"]", R"({"type":1})", R"({"a":"b","c":null})", "\"s\""}) {
    const std::string text = bad;
    auto r = decode_snapshot_info(record(1, "n", 32, static_cast<uint32_t>(text.size()), text), 32);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::CorruptEntry) << bad;
    EXPECT_EQ(r.error().offset(), 0u);
    EXPECT_EQ(r.error().text().rfind("Failed to deserialize snapshot metadata: ", 0), 0u)
        << r.error().text();
  }
}

// The metadata length marks the end of the record, so the four extra bytes do not become part of
// the JSON.
TEST(SnapshotInfo, TrailingBytesAreIgnored) {
  Bytes bytes = *encode_snapshot_info(nightly(), 32);
  append(bytes, as_bytes("tail"));
  auto back = decode_snapshot_info(bytes, 32);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, nightly());
}

TEST(SnapshotInfo, DefaultTypeIsManualUnlessGiven) {
  std::map<std::string, std::string> none;
  set_default_snapshot_type(none);
  EXPECT_EQ(none, (std::map<std::string, std::string>{{"type", "manual"}}));
  std::map<std::string, std::string> given = {{"type", "auto"}, {"x", "y"}};
  set_default_snapshot_type(given);
  EXPECT_EQ(given, (std::map<std::string, std::string>{{"type", "auto"}, {"x", "y"}}));
}

TEST(SnapshotInfo, AutoSnapshotNameIsTheUtcTime) {
  EXPECT_EQ(auto_snapshot_name("auto-pre-delete", 1784019903042),
            "auto-pre-delete 2026-07-14 09:05:03.042");
  // This is the last millisecond of a leap day, so an error in the calendar or in rounding would
  // show as another date.
  EXPECT_EQ(auto_snapshot_name("r", 1709251199999), "r 2024-02-29 23:59:59.999");
  EXPECT_EQ(auto_snapshot_name("r", 0), "r 1970-01-01 00:00:00.000");
  // Times before 1970 must round down: dividing -1 ms by 1000 toward zero would give second 0 with
  // a remainder of -1.
  EXPECT_EQ(auto_snapshot_name("r", -1), "r 1969-12-31 23:59:59.999");
}

TEST(SnapshotInfo, AutoSnapshotAtMostOncePerMinute) {
  const int64_t t = 1'700'000'000'000;
  struct Case {
    int64_t last;
    int64_t now;
    bool due;
  };
  // The minute's bound is inclusive: 59,999 ms after the last snapshot is too early and 60,000 ms
  // is due. A clock that went back gives a negative gap, which counts as too early.
  const Case cases[] = {
      {0, t, true},                                    // none since open
      {-5, t, true},                                   // not a time: treated as none
      {t, t, false},          {t, t + 30'000, false},  // a second deletion 30 s later
      {t, t + 59'999, false}, {t, t + 60'000, true},
      {t, t + 61'000, true},  // a third 61 s after the first
      {t, t - 1, false},      // the clock went back
  };
  for (const Case& c : cases)
    EXPECT_EQ(auto_snapshot_due(c.last, c.now), c.due) << c.last << " " << c.now;
}

}  // namespace
}  // namespace fenndb::engine
