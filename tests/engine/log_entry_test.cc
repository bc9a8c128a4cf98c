/*
 * Checks the format of log entries: a 31-byte little-endian fixed part, the hash, then key and
 * value. One sample entry runs through most tests: it is encoded, hashed, decoded, damaged byte by
 * byte and read from a file. There are two decoders, a checked one that reports errors and an
 * in-place one that only says yes or no, and they must agree. The later tests cover zstd
 * compression of chunk values, where the output size is capped because a few bytes can expand to a
 * huge result.
 */
#include "engine/log_entry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "test_util/mem_file.h"

namespace fenndb::engine {
namespace {

// BLAKE3 of the type byte 2 followed by "key" and "value" (from b3sum).
constexpr const char* kFileRecordKeyValueHash =
    "01775635ed0a52cad37e6b63704a0a6722e2b4d25edab7ea5a0a967e62613f78";

// The EXPECT catches a typing mistake in a literal, which would otherwise look like a wrong hash.
Bytes hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(from_hex(h, b)) << h;
  return b;
}

// A valid entry for "key" and "value". The total of 71 is 31 bytes of fixed part, 32 of hash, 3 of
// key and 5 of value. The timestamp has eight different bytes, so a wrong byte order shows in the
// encoded form.
EntryHeader sample_header() {
  EntryHeader h;
  h.hash = hex(kFileRecordKeyValueHash);
  h.timestamp = 0x0102030405060708;
  h.key_length = 3;
  h.value_length = 5;
  h.total_length = 63 + 3 + 5;
  h.hash_algorithm = 1;
  h.compression = 0;
  h.entry_type = 2;
  h.entry_version = 1;
  h.flags = 1;
  return h;
}

TEST(LogEntry, FixedPartAndHashBytes) {
  const std::string fixed = std::string("149c6d2b") +  // magic
                            "01" +                     // entry_version
                            "02" +                     // entry_type
                            "01" +                     // flags
                            "0100" +                   // hash_algorithm
                            "00" +                     // compression
                            "00" +                     // reserved
                            "03000000" +               // key_length
                            "05000000" +               // value_length
                            "0807060504030201" +       // timestamp
                            "47000000";                // total_length 71
  EXPECT_EQ(to_hex(encode_entry_header(sample_header())), fixed + kFileRecordKeyValueHash);
}

// The worked example of FORMAT.md.
TEST(LogEntry, FileRecordExample) {
  // The header is encoded without its payload, so the 8 bytes of key and value are appended by
  // hand to make the full 71.
  EntryHeader h = sample_header();
  h.flags = 0;
  h.timestamp = 1700000000001;
  Bytes entry = encode_entry_header(h);
  append(entry, as_bytes("keyvalue"));
  EXPECT_EQ(to_hex(entry),
            "149c6d2b0102000100000003000000050000000168e5cf8b0100004700000001775635ed0a52cad37e6b"
            "63704a0a6722e2b4d25edab7ea5a0a967e62613f786b657976616c7565");
}

TEST(LogEntry, ReservedIsAlwaysWrittenZero) {
  EntryHeader h = sample_header();
  h.reserved = 0xFF;
  // Byte 10 lies between the compression byte at 9 and the key length at 11. The value in the
  // struct is ignored when encoding.
  EXPECT_EQ(encode_entry_header(h)[10], 0);
}

TEST(LogEntry, HashIsBlake3OfTypeKeyAndValue) {
  auto h = compute_entry_hash(EntryType::FileRecord, as_bytes("key"), as_bytes("value"), 1);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(to_hex(*h), kFileRecordKeyValueHash);
  // Same key and value, another type: another hash (the type is hashed first).
  auto chunk = compute_entry_hash(EntryType::Chunk, as_bytes("key"), as_bytes("value"), 1);
  EXPECT_EQ(to_hex(*chunk), "0b8d7d7c118a44e8d4435a7229307e1c20a4ba7424deca533195b9d392583791");
  // The smallest entry, a Void with nothing in it.
  EXPECT_EQ(to_hex(*compute_entry_hash(EntryType::Void, {}, {}, 1)),
            "1c310b6bdadd69991cd4e5dbef96c2638536c32b534e3ed64785846bfcebd206");
}

// Hashing takes algorithm 1 alone, which is stricter than decoding: the header decoder also
// accepts 3, for example, and then expects a 64-byte hash.
TEST(LogEntry, OnlyBlake3IsComputed) {
  for (uint16_t alg : {0, 2, 3, 4, 5, 6}) {
    auto h = compute_entry_hash(EntryType::Chunk, {}, {}, alg);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), EngineError::invalid_hash_algorithm(alg));
  }
}

// The check returns a plain bool, so an algorithm that can't be computed and a hash of the wrong
// length both count as a mismatch. The entry type is part of the hash, so changing only the type
// fails as well.
TEST(LogEntry, VerifyEntryHash) {
  EntryHeader h = sample_header();
  EXPECT_TRUE(verify_entry_hash(h, as_bytes("key"), as_bytes("value")));
  EXPECT_FALSE(verify_entry_hash(h, as_bytes("key"), as_bytes("valuf")));
  EntryHeader other_type = h;
  other_type.entry_type = 3;
  EXPECT_FALSE(verify_entry_hash(other_type, as_bytes("key"), as_bytes("value")));
  EntryHeader sha = h;
  sha.hash_algorithm = 2;  // cannot be computed
  EXPECT_FALSE(verify_entry_hash(sha, as_bytes("key"), as_bytes("value")));
  EntryHeader short_hash = h;
  short_hash.hash.resize(31);
  EXPECT_FALSE(verify_entry_hash(short_hash, as_bytes("key"), as_bytes("value")));
}

TEST(LogEntry, DecodeRoundTripsAndAdvancesPastTheHash) {
  Bytes data = encode_entry_header(sample_header());
  append(data, as_bytes("keyvalue"));
  size_t pos = 0;
  auto h = decode_entry_header(data, pos);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(*h, sample_header());
  // 31 + 32 = 63: the position stops at the first byte of the key, ready for the caller to read
  // on.
  EXPECT_EQ(pos, 63u);
}

// Several cases damage two fields at once, so the message shows which check comes first: magic,
// then type, then algorithm, then compression. In the first case the type is bad too, yet the
// magic is reported. Byte 5 is the type, byte 7 the low byte of the algorithm and byte 9 the
// compression.
TEST(LogEntry, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    void (*apply)(Bytes&);
    const char* error;
  };
  const Case cases[] = {
      {"magic",
       [](Bytes& b) {
         b[0] = 0x15;
         b[5] = 9;
       },
       "Invalid magic bytes"},
      {"type 0", [](Bytes& b) { b[5] = 0; }, "Invalid entry type: 0x00"},
      {"type 9 before algorithm",
       [](Bytes& b) {
         b[5] = 9;
         b[7] = 0;
       },
       "Invalid entry type: 0x09"},
      {"algorithm 0",
       [](Bytes& b) {
         b[7] = 0;
         b[9] = 2;
       },
       "Invalid hash algorithm: 0x0000"},
      {"algorithm 6", [](Bytes& b) { b[7] = 6; }, "Invalid hash algorithm: 0x0006"},
      {"compression 2", [](Bytes& b) { b[9] = 2; },
       "Corrupt entry at offset 0: Invalid compression algorithm: 0x02"},
      {"compression 0xab", [](Bytes& b) { b[9] = 0xab; },
       "Corrupt entry at offset 0: Invalid compression algorithm: 0xAB"},
      {"64-byte hash cut short", [](Bytes& b) { b[7] = 3; }, "Unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the 63 header bytes are decoded. Algorithm 3 needs 31 + 64 = 95, so that case runs out
    // of bytes although its fixed part is valid.
    Bytes data = encode_entry_header(sample_header());
    c.apply(data);
    size_t pos = 0;
    auto h = decode_entry_header(data, pos);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), c.error);
    // The in-place check says no exactly where the fixed part's decoder fails.
    EXPECT_EQ(fixed_part_is_valid(data.data()), decode_entry_fixed_part(data).ok());
  }
  EXPECT_TRUE(fixed_part_is_valid(encode_entry_header(sample_header()).data()));
}

// The in-place decoder takes exactly the entries the checked decoder takes,
// with the same key and value; every damage makes it step aside.
TEST(LogEntry, CleanEntryInAgreesWithTheCheckedDecoder) {
  Bytes good = encode_entry_header(sample_header());
  append(good, to_bytes("keyvalue"));
  struct Case {
    const char* name;
    size_t at;      // byte changed, or none (SIZE_MAX)
    uint8_t value;
    size_t cut;     // bytes dropped from the end
    size_t extra;   // bytes after the entry
  };
  // Byte 27 is the low byte of the total length, 71 in the good entry: 62 is below the 63 bytes of
  // the header, and 72 is more than the bytes present. Bytes 11 and 15 start the key and value
  // lengths; raising either by one makes the parts add up to 72, more than the total. Dropping all
  // but 30 bytes leaves the fixed part one byte short.
  const Case cases[] = {
      {"clean", SIZE_MAX, 0, 0, 0},
      {"clean with bytes after", SIZE_MAX, 0, 0, 9},
      {"magic", 0, 0x15, 0, 0},
      {"entry type 0", 5, 0, 0, 0},
      {"entry type 9", 5, 9, 0, 0},
      {"hash algorithm 6", 7, 6, 0, 0},
      {"64-byte hash algorithm", 7, 3, 0, 0},
      {"compression 2", 9, 2, 0, 0},
      {"total below the header", 27, 62, 0, 0},
      {"total beyond the bytes", 27, 72, 0, 0},
      {"key and value beyond total", 11, 4, 0, 0},
      {"value beyond total", 15, 6, 0, 0},
      {"cut inside the value", SIZE_MAX, 0, 1, 0},
      {"cut inside the fixed part", SIZE_MAX, 0, good.size() - 30, 0},
      {"empty", SIZE_MAX, 0, good.size(), 0},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.at != SIZE_MAX) b[c.at] = c.value;
    b.resize(b.size() - c.cut);
    b.insert(b.end(), c.extra, 0xEE);
    std::optional<EntryView> checked;
    // The checked path takes three steps: decode the fixed part, check its total length, then make
    // sure that many bytes are there. The last one must come before first(total), which may not be
    // asked for more bytes than the view has.
    if (auto fixed = decode_entry_fixed_part(b);
        fixed.ok() && check_entry_total_length(*fixed, 0).ok() && fixed->total_length <= b.size()) {
      // Copied out before fixed is moved into the call below.
      const uint32_t total = fixed->total_length;
      auto e = decode_entry_in(ByteView(b).first(total), std::move(*fixed), 0, false);
      if (e.ok()) checked = *e;
    }
    const std::optional<EntryKeyValue> clean = clean_entry_in(b);
    // The ASSERT also protects the comparison below, which reads checked only when clean has a
    // value.
    ASSERT_EQ(clean.has_value(), checked.has_value()) << c.name;
    if (clean) {
      EXPECT_TRUE(std::ranges::equal(clean->key, checked->key)) << c.name;
      EXPECT_TRUE(std::ranges::equal(clean->value, checked->value)) << c.name;
    }
  }
  auto clean = clean_entry_in(good);
  ASSERT_TRUE(clean);
  EXPECT_EQ(Bytes(clean->key.begin(), clean->key.end()), to_bytes("key"));
  EXPECT_EQ(Bytes(clean->value.begin(), clean->value.end()), to_bytes("value"));
}

TEST(LogEntry, TruncatedHeaderIsUnexpectedEofAndConsumesTheSlice) {
  Bytes data = encode_entry_header(sample_header());
  // Tries each length from 0 to 62. The position ends at n, the end of the slice, and not where
  // the last whole field stopped.
  for (size_t n = 0; n < data.size(); ++n) {
    size_t pos = 0;
    auto h = decode_entry_header(ByteView(data.data(), n), pos);
    ASSERT_FALSE(h.ok()) << n;
    EXPECT_TRUE(h.error().is(EngineError::Kind::UnexpectedEof)) << n;
    EXPECT_EQ(pos, n);
  }
  // A start position beyond the data, here 68 of 63, must fail and not read outside the buffer.
  size_t past_end = data.size() + 5;
  EXPECT_FALSE(decode_entry_header(data, past_end).ok());
}

TEST(LogEntry, ReadEntryHeaderFromAFile) {
  Bytes data(10, 0xEE);  // the entry starts at 10
  append(data, encode_entry_header(sample_header()));
  auto f = test::MemFile::of(data);
  auto h = read_entry_header(*f, 10);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, sample_header());
  // Lacks just the last byte of the hash, so the fixed part is read and the hash is not.
  auto cut = test::MemFile::of(Bytes(data.begin(), data.end() - 1));
  EXPECT_TRUE(read_entry_header(*cut, 10).error().is(EngineError::Kind::UnexpectedEof));
  // A bad fixed part is reported before the hash is read.
  Bytes bad = data;
  bad[10 + 5] = 9;
  // The file ends right after the 31-byte fixed part. Reading the hash first would give an
  // end-of-file error instead of the bad type.
  auto bad_file = test::MemFile::of(Bytes(bad.begin(), bad.begin() + 10 + 31));
  EXPECT_EQ(read_entry_header(*bad_file, 10).error(), EngineError::invalid_entry_type(9));
}

TEST(LogEntry, ZstdRoundTripsAsOneStandardFrame) {
  Bytes data;
  // The bytes repeat every 251 positions, so the data compresses well, and 300,000 bytes are more
  // than one 262,144-byte output buffer.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<uint8_t>((i * 7) % 251));
  // 256 KiB: the data ends exactly where the decoder's output buffer does.
  const Bytes exact(data.begin(), data.begin() + 262144);
  for (const Bytes& in : {Bytes{}, to_bytes("a"), data, exact}) {
    auto c = compress_zstd(in, kChunkZstdLevel);
    ASSERT_TRUE(c.ok()) << c.error().message;
    // At least 4 bytes must be there before the magic is loaded from them. This includes the empty
    // input, which still becomes a frame.
    ASSERT_GE(c->size(), 4u);
    EXPECT_EQ(load_le<uint32_t>(c->data()), 0xFD2FB528u);  // zstd frame magic
    auto d = decompress_zstd(*c);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(*d, in);
  }
  EXPECT_LT(compress_zstd(data, 1)->size(), data.size() / 10);
}

// Frames made at different levels decode one after the other into a single output, so the decoder
// must go on after the first frame ends.
TEST(LogEntry, ZstdAcceptsConcatenatedFrames) {
  Bytes two = *compress_zstd(as_bytes("abc"), 1);
  append(two, *compress_zstd(as_bytes("def"), 19));
  EXPECT_EQ(as_text(*decompress_zstd(two)), "abcdef");
}

TEST(LogEntry, DamagedZstdFailsWithInvalidData) {
  Bytes good = *compress_zstd(as_bytes(std::string(1000, 'x') + "tail"), 1);
  Bytes garbage_after = good;
  garbage_after.push_back(0x42);
  Bytes bad_magic = good;
  bad_magic[0] ^= 0xFF;
  // An empty input is damage, not an empty result: the compressed form of no data is still a
  // frame.
  for (const Bytes& in : {Bytes{}, bad_magic, garbage_after}) {
    auto d = decompress_zstd(in);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, IoErrorKind::InvalidData);
  }
  // Each proper prefix must fail, so a cut value is never returned as a shorter one. Length 0 is
  // the empty input tested above.
  for (size_t n = 1; n < good.size(); ++n) {
    auto d = decompress_zstd(ByteView(good.data(), n));
    ASSERT_FALSE(d.ok()) << n;
    EXPECT_EQ(d.error().kind, IoErrorKind::InvalidData);
  }
}

// A zstd frame of `blocks` RLE blocks of 128 KiB of 'x' each. With
// `declared` it states that size in its header (single segment), else it
// names only a 128 KiB window: a few bytes that expand to any size.
Bytes rle_frame(size_t blocks, std::optional<uint64_t> declared) {
  // The zstd magic in file order, the same number as 0xFD2FB528 loaded little-endian.
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
  if (declared) {
    f.push_back(0xE0);  // 8-byte content size, single segment
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(*declared >> (8 * i)));
  } else {
    f.push_back(0x00);  // no content size
    f.push_back(0x38);  // window 2^17
  }
  for (size_t b = 0; b < blocks; ++b) {
    // A block header is 3 bytes, little-endian: bit 0 marks the last block, bits 1 and 2 give the
    // type (1 is RLE), and the size starts at bit 3. The last block of 131,072 is 0x100003, stored
    // as 03 00 10, followed by the one byte to repeat.
    const uint32_t header = (uint32_t{131072} << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);
    f.insert(f.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                       static_cast<uint8_t>(header >> 16), 'x'});
  }
  return f;
}

TEST(LogEntry, ZstdOutputIsCapped) {
  // A frame without a declared size is held to the cap while it decodes.
  const Bytes undeclared = rle_frame(10, std::nullopt);
  // 4 bytes of magic, 2 of header and 10 blocks of 4 bytes make 46 bytes, which expand to
  // 1,310,720.
  ASSERT_LT(undeclared.size(), 64u);
  // The second cap equals the output size exactly, so the cap is inclusive; one byte less is
  // refused below.
  for (uint64_t cap : {kMaxEntryValueLength, uint64_t{10} * 131072}) {
    auto d = decompress_zstd(undeclared, cap);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->size(), 10u * 131072);
  }
  struct Case {
    Bytes in;
    uint64_t cap;
  };
  // Two frames of 3,000 bytes each: either one fits under a cap of 5,999, but their sum of 6,000
  // does not.
  Bytes twice = *compress_zstd(Bytes(3000, 7), 1);
  append(twice, *compress_zstd(Bytes(3000, 8), 1));
  const Case refused[] = {
      {undeclared, 10 * 131072 - 1},
      {undeclared, 1000},
      {*compress_zstd(Bytes(5000, 1), 1), 4999},  // streamed frame
      {twice, 5999},                              // the cap covers all frames
      // Declares more than an entry may hold: refused before decoding.
      {rle_frame(1, kMaxEntryValueLength + 1), kMaxEntryValueLength},
  };
  for (const Case& c : refused) {
    auto d = decompress_zstd(c.in, c.cap);
    ASSERT_FALSE(d.ok()) << c.cap;
    EXPECT_EQ(d.error().kind, IoErrorKind::InvalidData);
    // The message names the cap and not the size of the data, whether the limit was hit by a
    // declared size or while decoding.
    EXPECT_EQ(d.error().message, fmt::format("zstd: decompressed data exceeds {} bytes", c.cap));
  }
  auto whole = decompress_zstd(twice, 6000);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->size(), 6000u);

  // The default cap is the largest value, also through a chunk read.
  EntryHeader h;
  h.entry_type = 1;
  h.compression = kCompressionZstd;
  // No cap is passed here, so the chunk read must apply the limit itself: 1,073,741,824 bytes, or
  // 1 GiB.
  auto huge = chunk_data_from_entry(Bytes(32, 1), h, rle_frame(1, kMaxEntryValueLength + 1));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().to_string(),
            EngineError::io(
                {IoErrorKind::InvalidData, "zstd: decompressed data exceeds 1073741824 bytes", 0})
                .to_string());
}

// Without compression the stored bytes come back unchanged; with zstd they are expanded first. The
// header alone decides which, as the data isn't inspected to find out.
TEST(LogEntry, ChunkDataFromEntry) {
  Bytes hash(32, 0xAB);
  EntryHeader h;
  h.entry_type = 1;
  Bytes stored = to_bytes("as stored \x01\x02");
  EXPECT_EQ(*chunk_data_from_entry(hash, h, stored), stored);

  h.compression = kCompressionZstd;
  Bytes data = to_bytes(std::string(5000, 'z'));
  EXPECT_EQ(*chunk_data_from_entry(hash, h, *compress_zstd(data, 1)), data);

  // The same bytes that passed as uncompressed fail once the header says zstd, and the decoder's
  // failure arrives as an IoError.
  auto broken = chunk_data_from_entry(hash, h, stored);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().is(EngineError::Kind::IoError));

  // The header still says zstd and the bytes still aren't a frame, yet the error is about the
  // type: the entry type is checked before decompression.
  h.entry_type = 2;
  auto not_chunk = chunk_data_from_entry(hash, h, stored);
  ASSERT_FALSE(not_chunk.ok());
  EXPECT_EQ(not_chunk.error().to_string(),
            "Invalid input: Hash abababababababababababababababababababababababababababababababab"
            " is not a chunk entry");
}

}  // namespace
}  // namespace fenndb::engine
