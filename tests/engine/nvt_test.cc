/*
 * Checks the byte form of an NVT and the rule that turns a scalar into a bucket index. The byte
 * form is tested by a round trip and by damaged input, the bucket rule alone and together with the
 * hash converter. The tests share no state.
 */
#include "engine/nvt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "engine/kv_stages.h"
#include "error_of.h"

namespace fenndb::engine {
namespace {

TEST(Nvt, NewTableEncodesToItsSizeAndBack) {
  const Converter c = Converter::unsigned_int(ConverterKind::U64, 0, 100);
  const Nvt table = new_empty_buckets(c, 1024);
  const Bytes bytes = encode_nvt(table);
  // The 9 fixed bytes are a version byte, a four-byte converter length and a four-byte bucket
  // count; 1024 buckets of 12 bytes make the 12288.
  EXPECT_EQ(bytes.size(), 9 + c.to_bytes().size() + 12288);
  auto back = decode_nvt(bytes);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, table);
  Bytes trailing = bytes;
  trailing.push_back(0x55);
  EXPECT_EQ(*decode_nvt(trailing), table) << "trailing bytes are ignored";
}

TEST(Nvt, BucketOfAScalar) {
  // Out-of-range scalars and NaN must still give a usable index: 1.0 * 1024 would be one past the
  // end, so it is held at 1023, while 0.999 * 3 = 2.997 is cut to 2.
  struct Case {
    double scalar;
    uint64_t n;
    uint64_t bucket;
  } cases[] = {{0.0, 1024, 0},   {0.5, 1024, 512}, {1.0, 1024, 1023}, {-3.0, 1024, 0},
               {std::nan(""), 1024, 0}, {7.5, 1024, 1023}, {0.5, 0, 0},  {0.999, 3, 2}};
  for (const Case& c : cases) EXPECT_EQ(bucket_for(c.scalar, c.n), c.bucket) << c.scalar << " " << c.n;
}

// The key index places pages by the hash converter's position and this
// bucket rule; both must agree for every hash, the awkward ones included.
TEST(Nvt, HashConverterBucketsAreTheKeyIndexBuckets) {
  const Converter hash = Converter::hash();
  const uint64_t counts[] = {1, 3, 45, 361, 2892, 5924092};
  std::vector<Bytes> hashes = {Bytes{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
                               Bytes(8, 0xFF), Bytes(8, 0x00), Bytes(3, 0x10)};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    // A xorshift step; it needs a non-zero start, since zero maps to itself. Only the first 8
    // bytes of each hash vary.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    Bytes h(32);
    for (int j = 0; j < 8; ++j) h[j] = static_cast<uint8_t>(x >> (8 * j));
    hashes.push_back(h);
  }
  for (const Bytes& h : hashes) {
    for (uint64_t n : counts) {
      ASSERT_EQ(bucket_for(hash.normalize(h), n), bucket_for_hash(h, n)) << n;
    }
  }
}

TEST(Nvt, DecodeRefusals) {
  const Bytes conv = Converter::trigram().to_bytes();
  auto with_buckets = [&](uint32_t declared, size_t present) {
    Bytes b{1};
    put_le(b, static_cast<uint32_t>(conv.size()));
    append(b, conv);
    put_le(b, declared);
    b.resize(b.size() + 12 * present);
    return b;
  };
  // Three declared buckets need 9 + 36 bytes besides the converter, the 45 expected below, but
  // only 24 bucket bytes follow.
  const Bytes short_table = with_buckets(3, 2);
  // The cases also pin the order of the checks: {2, 0} is refused for its version although it is
  // too short for the header.
  struct Case {
    const char* what;
    Bytes data;
    std::string error;
  } cases[] = {
      {"empty", {}, corrupt(0, "NVT data is empty")},
      {"version 2 even when short", {2, 0}, EngineError::invalid_entry_version(2).debug_string()},
      {"four bytes", {1, 0, 0, 0}, corrupt(0, "NVT data too short for header")},
      {"converter cut", {1, 5, 0, 0, 0, 2}, corrupt(0, "NVT data too short for converter section")},
      {"converter's own error", {1, 1, 0, 0, 0, 0x0A}, corrupt(0, "Unknown converter type tag: 0x0A")},
      {"no bucket count", {1, 1, 0, 0, 0, 11, 0}, corrupt(0, "NVT data too short for bucket count")},
      {"3 buckets, 2 present", short_table,
       corrupt(0, fmt::format("NVT data too short: expected {} bytes for {} buckets, got {}",
                              conv.size() + 45, 3, short_table.size()))},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(decode_nvt(c.data)), c.error) << c.what;
}

}  // namespace
}  // namespace fenndb::engine
