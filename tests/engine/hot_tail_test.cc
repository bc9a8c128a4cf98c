/*
 * Checks the byte layout of the hot tail block and how damage to it is refused. A block is an
 * 18-byte head (magic, two format bytes, two record counts, CRC), then entries of 14 bytes plus
 * the hash length, then voids of 13 bytes. The tests build blocks with encode_hot_tail, change or
 * cut them, and expect decode_hot_tail to give no value for a bad one. write_hot_tail and
 * read_hot_tail carry the same bytes to and from an offset in a file. Sums such as 18 + 46 hold
 * for 32-byte hashes.
 */
#include "engine/hot_tail.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_util/fault_file.h"
#include "test_util/mem_file.h"

namespace fenndb::engine {
namespace {

using test::MemFile;

// The bytes count up from `first` and wrap after 0xFF, so a shifted or cut key shows up in a
// comparison.
Bytes seq(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The keys start at 0x10 and 0x80 and so differ at both hash lengths. With 32-byte hashes the
// block is 18 + 2 * 46 + 13 = 123 bytes.
HotTail sample(size_t hash_len) {
  HotTail t;
  t.entries.push_back({seq(hash_len, 0x10), 66048, 4096, 0x21});
  t.entries.push_back({seq(hash_len, 0x80), 70144, 63, 0x00});
  t.voids.push_back({80000, 200});
  return t;
}

// A record tag that is not 1 is damage (a torn block), for entries and voids.
TEST(HotTail, ABlockWithABadRecordTagIsRefused) {
  const Bytes good = encode_hot_tail(sample(32), 32);
  ASSERT_TRUE(decode_hot_tail(good, 32).has_value());
  // The tag is the first byte of a record: 18 and 64 for the two entries, 110 for the void.
  for (size_t at : {size_t{18}, size_t{18 + 46}, size_t{18 + 2 * 46}}) {
    for (uint8_t tag : {uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
      Bytes b = good;
      b[at] = tag;
      EXPECT_FALSE(decode_hot_tail(b, 32).has_value()) << at << " " << int{tag};
    }
  }
}

TEST(HotTail, EmptyBlockBytes) {
  Bytes b = encode_hot_tail({}, 32);
  EXPECT_EQ(to_hex(b), "d0a5e8630d010000000000000000959ad21e");
  auto t = decode_hot_tail(b, 32);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->entries.empty());
  EXPECT_TRUE(t->voids.empty());
}

TEST(HotTail, OneEntryAndOneVoidBytes) {
  HotTail t;
  // The bytes within a number all differ, so a wrong byte order can't pass: the offset must come
  // out as 08 07 06 and so on down to 01.
  t.entries.push_back({seq(32, 0), 0x0102030405060708, 0x0A0B0C0D, 0x23});
  t.voids.push_back({0x1112131415161718, 0x21222324});
  Bytes b = encode_hot_tail(t, 32);
  ASSERT_EQ(b.size(), 77u);                              // 18 + 46 + 13
  const std::string head = std::string("d0a5e863") +     // magic
                           "0d" + "01" +                 // format 13, 1
                           "01000000" +                  // n
                           "01000000" +                  // v
                           "6efdc46a";                   // CRC of the 14 bytes before
  const std::string entry = "01" + to_hex(seq(32, 0)) +  // tag, hash
                            "23" +                       // type_flags
                            "0807060504030201" +         // offset
                            "0d0c0b0a";                  // length
  const std::string void_record = std::string("01") +    // tag
                                  "1817161514131211" +   // offset
                                  "24232221";            // size
  EXPECT_EQ(to_hex(b), head + entry + void_record);
}

// The worked example of FORMAT.md: a 3-byte key padded to 32 bytes.
TEST(HotTail, FormatExample) {
  HotTail t;
  // The 3 key bytes are followed by 29 zeros. The offset 66048 is 0x10200 and so appears as 00 02
  // 01 and five zeros.
  t.entries.push_back({to_bytes("key"), 66048, 71, 1});
  t.voids.push_back({70000, 300});
  EXPECT_EQ(to_hex(encode_hot_tail(t, 32)),
            "d0a5e8630d0101000000010000006efdc46a016b657900000000000000000000"
            "0000000000000000000000000000000000000001000201000000000047000000"
            "0170110100000000002c010000");
}

TEST(HotTail, RoundTripsForBothHashLengths) {
  for (size_t h : {32, 64}) {
    SCOPED_TRACE(h);
    HotTail t = sample(h);
    Bytes b = encode_hot_tail(t, h);
    // 123 bytes for 32-byte hashes and 187 for 64-byte ones; the 13-byte void doesn't depend on
    // the hash length.
    EXPECT_EQ(b.size(), 18 + 2 * (h + 14) + 13);
    auto back = decode_hot_tail(b, h);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(HotTail, KeysArePaddedOrCutToTheHashLength) {
  HotTail t;
  t.entries.push_back({seq(20, 1), 1, 2, 3});
  // Of these 40 bytes the first 32 are kept. The check of offset 4 below shows that the 8 bytes
  // cut off did not push the later fields along.
  t.entries.push_back({seq(40, 1), 4, 5, 6});
  auto back = decode_hot_tail(encode_hot_tail(t, 32), 32);
  ASSERT_TRUE(back.has_value());
  Bytes padded = seq(20, 1);
  padded.resize(32, 0);
  EXPECT_EQ(back->entries[0].key, padded);
  EXPECT_EQ(back->entries[1].key, seq(32, 1));
  EXPECT_EQ(back->entries[1].offset, 4u);
}

// The block written from a hot buffer is byte for byte the one of its
// records as values: keys short, long and of the hash length, a record
// replaced after it came in (its place kept), deletions, with and without
// voids.
TEST(HotTail, ABufferEncodesAsItsRecords) {
  struct Case {
    const char* name;
    std::vector<KvEntry> puts;
    std::vector<Void> voids;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"voids only", {}, {{80000, 200}, {90000, 13}}},
      {"short, long and exact keys",
       {{seq(20, 1), 1, 2, 3}, {seq(40, 2), 4, 5, 6}, {seq(32, 3), 7, 8, 0x80}},
       {{100, 7}}},
      {"a replaced record",
       {{seq(32, 0x10), 66048, 4096, 0x21},
        {seq(32, 0x80), 70144, 63, 0x00},
        {seq(32, 0x10), 0xFFFFFFFF00, 0xABCDEF, 0xA1}},
       {}},
  };
  for (const Case& c : cases) {
    for (size_t h : {32, 64}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(h));
      KvHotBuffer hot;
      // In the last case the third put has the key of the first, so three puts leave two records,
      // with the new values in first place.
      for (const KvEntry& e : c.puts) hot.insert_or_assign(e);
      const Bytes b = encode_hot_tail(hot, c.voids, h);
      EXPECT_EQ(b, encode_hot_tail(HotTail{hot.entries(), c.voids}, h));
      MemFile file;
      auto end = write_hot_tail(file, 4096, hot, c.voids, h);
      ASSERT_TRUE(end.ok());
      // The result is the file position just after the block, not the length of the block.
      EXPECT_EQ(*end, 4096 + b.size());
      auto back = read_hot_tail(file, 4096, h);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->entries.size(), hot.size());
      EXPECT_EQ(back->voids, c.voids);
    }
  }
}

TEST(HotTail, DamagedHeadOrTagIsNoneOtherDamagedRecordBytesStillDecode) {
  const Bytes good = encode_hot_tail(sample(32), 32);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    // Flipping the lowest bit turns a tag of 1 into 0. In the head, bytes 0 to 13 are under the
    // CRC and 14 to 17 are the CRC itself, so a flip in either is noticed.
    b[i] ^= 0x01;
    auto t = decode_hot_tail(b, 32);
    const bool tag = i == 18 || i == 18 + 46 || i == 18 + 2 * 46;
    if (i < 18 || tag)
      EXPECT_FALSE(t.has_value()) << i;
    else
      EXPECT_TRUE(t.has_value()) << i;  // no checksum covers the records
  }
}

TEST(HotTail, TruncatedBlockIsNone) {
  const Bytes good = encode_hot_tail(sample(32), 32);
  // Some of these cuts fall exactly between records, such as at 64 bytes. They fail too, because
  // the head still promises two entries and a void.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_hot_tail(ByteView(good.data(), n), 32).has_value()) << n;
  }
}

TEST(HotTail, StaleBytesOfAnOlderLongerBlockAreIgnored) {
  Bytes b = encode_hot_tail(sample(32), 32);
  HotTail newer;
  newer.voids.push_back({5, 6});
  Bytes front = encode_hot_tail(newer, 32);
  // The new block is 18 + 13 = 31 bytes and covers the front of the 123 old ones. Its counts, 0
  // entries and 1 void, end the decoding at byte 31, before the stale rest.
  std::copy(front.begin(), front.end(), b.begin());
  auto t = decode_hot_tail(b, 32);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, newer);
}

// A head claiming n entries and v voids, with a valid CRC, followed by `body`.
Bytes claiming(uint32_t n, uint32_t v, size_t body) {
  Bytes b = encode_hot_tail({}, 32);
  store_le<uint32_t>(b.data() + 6, n);
  store_le<uint32_t>(b.data() + 10, v);
  // The CRC covers the 14 bytes before it, so it has to be computed after both counts are in
  // place. Otherwise the block would be refused for its CRC and the counts would not be tested.
  store_le<uint32_t>(b.data() + 14, static_cast<uint32_t>(crc32(0, b.data(), 14)));
  b.resize(18 + body, 0);
  return b;
}

TEST(HotTail, CountsPromisingMoreThanTheBytesAreNoneWithoutReserving) {
  // Four billion records each, over a few bytes.
  for (auto [n, v] : {std::pair<uint32_t, uint32_t>{0xFFFFFFFF, 0},
                      {0, 0xFFFFFFFF},
                      {0xFFFFFFFF, 0xFFFFFFFF},
                      {1, 0}}) {
    // 45 bytes are one short of a 32-byte-hash entry, so even the claim of a single entry can't be
    // met.
    Bytes b = claiming(n, v, 45);
    EXPECT_FALSE(decode_hot_tail(b, 32).has_value());
    auto f = MemFile::of(Bytes(100, 0));
    f->write_at(100, b).value();
    // Cleared after the write so that the limit below measures read_hot_tail alone: no single read
    // may ask for more than the 163 bytes of the file, whatever the counts claim.
    f->state()->largest_read = 0;
    EXPECT_FALSE(read_hot_tail(*f, 100, 32).has_value());
    EXPECT_LE(f->state()->largest_read, f->state()->data.size());
  }
}

TEST(HotTail, WriteThenReadAtAnOffset) {
  auto f = std::make_unique<MemFile>();
  auto end = write_hot_tail(*f, 1000, sample(32), 32);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 1000 + 18 + 2 * 46 + 13u);
  EXPECT_EQ(f->state()->syncs, 0);  // the caller syncs
  auto t = read_hot_tail(*f, 1000, 32);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, sample(32));

  EXPECT_FALSE(read_hot_tail(*f, 999, 32).has_value());  // wrong offset
  EXPECT_FALSE(read_hot_tail(*f, 1001, 32).has_value());
  EXPECT_FALSE(read_hot_tail(*f, *end, 32).has_value());  // nothing there
  // Takes away the last byte of the void's size, leaving the head and both entries whole.
  f->set_size(*end - 1).value();
  EXPECT_FALSE(read_hot_tail(*f, 1000, 32).has_value());  // truncated
}

TEST(HotTail, WriteFailureIsReturned) {
  auto plan = std::make_shared<test::FaultPlan>();
  test::FaultFile f(std::make_unique<MemFile>(), plan);
  plan->fail_nth_write(1);
  auto r = write_hot_tail(f, 0, {}, 32);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(EngineError::Kind::IoError));
}

}  // namespace
}  // namespace fenndb::engine
