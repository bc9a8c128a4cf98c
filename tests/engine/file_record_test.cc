/*
 * Checks the encoding of a file record against hand-written hex, along with the encoder's length
 * limits and the decoder's errors. kHead and kTail are the bytes of sample() before and after the
 * content hash: joined directly they form version 0, and with 32 hash bytes between them version
 * 1. Neither the version nor the hash length is part of the bytes, so the decoder is told both.
 * Encoding takes the hash length and writes version 1.
 */
#include "engine/file_record.h"

#include <gtest/gtest.h>

#include <chrono>

#include "alloc_probe.h"
#include "error_of.h"

namespace fenndb::engine {
namespace {

// Path, type and metadata have different lengths (2, 10 and 1), so a length prefix written for the
// wrong field shows.
FileRecord sample() {
  FileRecord r;
  r.path = "/a";
  r.content_type = "text/plain";
  r.size = 5;
  r.created_at = 1000;
  r.updated_at = 2000;
  r.content_hash = Bytes(32, 0xCC);
  r.metadata = to_bytes("m");
  r.chunk_hashes = {Bytes(32, 0x11), Bytes(32, 0x22)};
  return r;
}

std::string repeat_hex(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

// Little-endian throughout: a two-byte length and "/a", a two-byte length and "text/plain", then
// size 5, created_at 1000 (0x3e8) and updated_at 2000 (0x7d0) in eight bytes each.
const std::string kHead =
    "0200"
    "2f61"
    "0a00"
    "746578742f706c61696e"
    "0500000000000000"
    "e803000000000000"
    "d007000000000000";
// A four-byte metadata length and "m", then a four-byte chunk count and the hashes. The hashes
// carry no length of their own.
const std::string kTail =
    "01000000"
    "6d"
    "02000000" +
    repeat_hex("11", 32) + repeat_hex("22", 32);

Bytes from_hex_or_die(const std::string& hex) {
  Bytes out;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(from_hex(hex, out));
  return out;
}

TEST(FileRecord, EncodesVersionOneByteExact) {
  auto bytes = encode_file_record(sample(), 32);
  ASSERT_TRUE(bytes.ok()) << error_of(bytes);
  EXPECT_EQ(to_hex(*bytes), kHead + repeat_hex("cc", 32) + kTail);
  // 36 is the sum of the fixed parts: two lengths of 2, three numbers of 8, and the metadata
  // length and chunk count of 4 each. The total is 145 bytes.
  EXPECT_EQ(bytes->size(), 36u + 32 + 2 + 10 + 1 + 2 * 32);
  EXPECT_EQ(*decode_file_record(*bytes, 32, 1), sample());
}

TEST(FileRecord, RoundTripsEdgeShapes) {
  FileRecord empty_file = sample();
  empty_file.content_type.reset();
  empty_file.metadata.clear();
  // The size stays 5 although no chunk is left: the codec does not compare the size with the chunk
  // list.
  empty_file.chunk_hashes.clear();
  empty_file.created_at = -5;  // before 1970
  FileRecord wide = sample();
  wide.content_hash = Bytes(64, 0x01);
  wide.chunk_hashes = {Bytes(64, 0x02)};
  // Characters of several bytes, so a length counted in characters would cut the path short.
  wide.path = "/ünïcode/😀";
  for (auto [record, h] : {std::pair{empty_file, size_t{32}}, std::pair{wide, size_t{64}}}) {
    auto bytes = encode_file_record(record, h);
    ASSERT_TRUE(bytes.ok()) << error_of(bytes);
    auto back = decode_file_record(*bytes, h, 1);
    ASSERT_TRUE(back.ok()) << error_of(back);
    EXPECT_EQ(*back, record);
  }
}

TEST(FileRecord, EmptyContentTypeIsWrittenAsAbsent) {
  FileRecord r = sample();
  // An empty type and a missing one would both have length 0, so the decoder cannot tell them
  // apart and reports the type as missing.
  r.content_type = "";
  auto back = decode_file_record(*encode_file_record(r, 32), 32, 1);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_FALSE(back->content_type.has_value());
}

TEST(FileRecord, VersionZeroHasNoContentHash) {
  const Bytes v0 = from_hex_or_die(kHead + kTail);
  auto r = decode_file_record(v0, 32, 0);
  ASSERT_TRUE(r.ok()) << error_of(r);
  FileRecord expected = sample();
  expected.content_hash.clear();
  EXPECT_EQ(*r, expected);
  // Written again it must become version 1, which needs a real content hash.
  EXPECT_EQ(error_of(encode_file_record(*r, 32)),
            invalid_input("Content hash length 0 does not match expected hash length 32"));
  // Once the hash is filled in, a record that came from version 0 bytes encodes to the same bytes
  // as a version 1 record.
  r->content_hash = Bytes(32, 0xCC);
  EXPECT_EQ(to_hex(*encode_file_record(*r, 32)), kHead + repeat_hex("cc", 32) + kTail);
}

TEST(FileRecord, EncoderLimits) {
  struct Case {
    const char* what;
    void (*change)(FileRecord&);
    // What error_of returns, which is "ok" for a success.
    std::string error;
  };
  const Case cases[] = {
      {"path 65535", [](FileRecord& r) { r.path.assign(65535, 'p'); }, "ok"},
      {"path 65536", [](FileRecord& r) { r.path.assign(65536, 'p'); },
       invalid_input("Path too long: 65536 bytes exceeds u16 max (65535)")},
      {"type 65535", [](FileRecord& r) { r.content_type = std::string(65535, 't'); }, "ok"},
      {"type 65536", [](FileRecord& r) { r.content_type = std::string(65536, 't'); },
       invalid_input("Content type too long: 65536 bytes exceeds u16 max (65535)")},
      {"path checked before type",
       [](FileRecord& r) {
         // Both fields are too long, so the message shows which is checked first.
         r.path.assign(70000, 'p');
         r.content_type = std::string(70000, 't');
       },
       invalid_input("Path too long: 70000 bytes exceeds u16 max (65535)")},
      {"hash 31", [](FileRecord& r) { r.content_hash.resize(31); },
       invalid_input("Content hash length 31 does not match expected hash length 32")},
      {"hash 64 for H 32", [](FileRecord& r) { r.content_hash.resize(64); },
       invalid_input("Content hash length 64 does not match expected hash length 32")},
  };
  for (const Case& c : cases) {
    FileRecord r = sample();
    c.change(r);
    auto bytes = encode_file_record(r, 32);
    EXPECT_EQ(error_of(bytes), c.error) << c.what;
    if (bytes.ok()) {
      // At exactly 65535 bytes the length still fits its two-byte prefix, so the record must come
      // back whole.
      EXPECT_EQ(*decode_file_record(*bytes, 32, 1), r) << c.what;
    }
  }
}

TEST(FileRecord, DecoderErrors) {
  const Bytes v1 = *encode_file_record(sample(), 32);
  Bytes extra = v1;
  extra.push_back(0);
  Bytes v0_extra = from_hex_or_die(kHead + kTail + "0000");
  Bytes bad_path = v1;
  // Bytes 0 and 1 are the path length. The expected error names offset 4, where the path ends, and
  // index 1 within the string.
  bad_path[3] = 0xFF;  // second byte of "/a"
  Bytes bad_type = v1;
  // The type's length is at 4 and its text runs from 6 to 15, so the error names offset 16, again
  // the end of the string.
  bad_type[6] = 0xC3;  // "t" becomes the start of a cut two-byte character

  struct Case {
    const char* what;
    Bytes bytes;
    uint8_t version;
    std::string error;
  };
  // Version 1 bytes read as version 0 have the content hash where the metadata length belongs. The
  // length becomes 0xcccccccc, far more than is left, so the result is an end-of-input error and
  // not trailing bytes.
  const Case cases[] = {
      {"version 2", v1, 2, EngineError::invalid_entry_version(2).debug_string()},
      {"one extra byte", extra, 1, invalid_input("Invalid FileRecord v1 trailing bytes: 1 bytes")},
      {"v0 extra bytes", v0_extra, 0,
       invalid_input("Invalid FileRecord v0 trailing bytes: 2 bytes")},
      {"v1 read as v0", v1, 0, EngineError::unexpected_eof().debug_string()},
      {"path not UTF-8", bad_path, 1,
       corrupt(4, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1")},
      {"type not UTF-8", bad_type, 1,
       corrupt(16, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(decode_file_record(c.bytes, 32, c.version)), c.error) << c.what;
}

TEST(FileRecord, EveryTruncationIsUnexpectedEof) {
  const Bytes v1 = *encode_file_record(sample(), 32);
  // Runs from 0 to 144 of the 145 bytes, so no cut may pass for a shorter valid record.
  for (size_t len = 0; len < v1.size(); ++len) {
    EXPECT_EQ(error_of(decode_file_record(ByteView(v1).first(len), 32, 1)), kEof) << len;
  }
}

TEST(FileRecord, HugeCountsAllocateNothingLarge) {
  FileRecord r = sample();
  r.chunk_hashes.clear();
  Bytes promised_chunks = *encode_file_record(r, 32);
  // With no chunks the count is the last four bytes. 0xFFFFFFFF hashes of 32 bytes would need
  // about 137 GB, so reserving by the count before looking at the input would show in the probe.
  store_le<uint32_t>(promised_chunks.data() + promised_chunks.size() - 4, 0xFFFFFFFF);
  Bytes promised_metadata = *encode_file_record(r, 32);
  // The metadata length starts nine bytes before the end: 4 for itself, 1 for "m" and 4 for the
  // chunk count.
  store_le<uint32_t>(promised_metadata.data() + promised_metadata.size() - 9, 0xFFFFFFFF);
  {
    test::LargestAllocation control;
    Bytes big(65536);
    EXPECT_GE(control.bytes(), big.size());  // the probe sees allocations
  }
  for (const Bytes& b : {promised_chunks, promised_metadata}) {
    test::LargestAllocation probe;
    EXPECT_EQ(error_of(decode_file_record(b, 32, 1)), kEof);
    // The bound leaves room for the path, the hash and the error text, but not for a buffer sized
    // by the promised count.
    EXPECT_LT(probe.bytes(), 4096u);
  }
}

TEST(FileRecord, NewRecordIsStampedNow) {
  using namespace std::chrono;
  auto now = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  const int64_t before = now();
  FileRecord r = new_file_record("/x", "text/plain", {Bytes(32, 1)}, 12);
  const int64_t after = now();
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.size, 12u);
  EXPECT_EQ(r.chunk_hashes, std::vector<Bytes>{Bytes(32, 1)});
  // The two clock readings enclose the call. Equal values are allowed, because all of it can
  // happen within one millisecond.
  EXPECT_GE(r.created_at, before);
  EXPECT_LE(r.created_at, after);
  EXPECT_EQ(r.updated_at, r.created_at);
  EXPECT_TRUE(r.metadata.empty());
  // The caller still has to supply the content hash; until then encode_file_record refuses the
  // record.
  EXPECT_TRUE(r.content_hash.empty());
}

}  // namespace
}  // namespace fenndb::engine
