/*
 * Pins the byte layout of a KV page and the behaviour of the functions that build, check and
 * search it. Records go through encode_page into a page, and validate_page, decode_page and
 * find_in_page read that page back and must report the same error when it is bad. page_upsert
 * works a step earlier, on the plain list of records. Tests damage a page by editing its encoded
 * bytes, and take the CRC again when a later check has to be reached.
 */
#include "engine/kv_pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

// Bytes count up from the seed and wrap after 255. Different seeds differ in the first byte
// already, and a shorter key is a prefix of a longer one with the same seed.
Bytes key_of(uint8_t seed, size_t len = 32) {
  Bytes k(len);
  for (size_t i = 0; i < len; ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// The 32-bit field is derived from the offset, 100 giving 307, so a record put together from two
// different slots would not compare equal.
KvEntry entry(uint8_t seed, uint64_t offset, uint8_t flags = 1, size_t len = 32) {
  return KvEntry{key_of(seed, len), offset, static_cast<uint32_t>(offset * 3 + 7), flags};
}

// Recomputes the CRC of a page that a test changed on purpose, so that the
// change reaches the checks after the CRC.
void resign(Bytes& page) {
  // The CRC covers its own four bytes as zeros, so the old value must be cleared before the sum is
  // taken.
  store_le<uint32_t>(page.data() + 4, 0);
  store_le<uint32_t>(page.data() + 4, static_cast<uint32_t>(crc32(0, page.data(), page.size())));
}

TEST(KvPages, EncodesOneSlotByteExact) {
  KvEntry e{key_of(0), 0x0102030405060708, 0x0A0B0C0D, 0x01};
  Bytes page = encode_page(std::span(&e, 1), 32);
  ASSERT_EQ(page.size(), 1450u);
  EXPECT_EQ(to_hex(ByteView(page).first(10)),
            "773a1f5c81dda7b90100");  // magic, CRC b9a7dd81, 1 slot
  // One slot is the key, a flags byte, then the offset and the 32-bit field in little-endian
  // order: 32 + 1 + 8 + 4 = 45 bytes. After the 10-byte header the first slot ends at 55, and the
  // rest must be zero.
  EXPECT_EQ(to_hex(ByteView(page).subspan(10, 45)),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "01"
            "0807060504030201"
            "0d0c0b0a");
  EXPECT_EQ(page.size() - 55, static_cast<size_t>(std::count(page.begin() + 55, page.end(), 0)));
}

// The 2-byte key is padded with zeros at its end and the 40-byte key is cut to its first 32 bytes,
// so long keys that differ only after that point become equal on the page.
TEST(KvPages, EncodeFitsKeysToHashLength) {
  const KvEntry shorter{Bytes{0xAB, 0xCD}, 9, 10, 2};
  const KvEntry longer{key_of(1, 40), 11, 12, 3};
  const KvEntry both[] = {shorter, longer};
  auto decoded = decode_page(encode_page(both, 32), 32);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  Bytes padded(32, 0);
  padded[0] = 0xAB;
  padded[1] = 0xCD;
  EXPECT_EQ((*decoded)[0].key, padded);
  EXPECT_EQ((*decoded)[1].key, key_of(1, 32));
}

TEST(KvPages, RoundTripsFullPagesForBothHashLengths) {
  for (size_t h : {size_t{32}, size_t{64}}) {
    std::vector<KvEntry> entries;
    // Seeds run from 0 to 217 in steps of 7, which fits a uint8_t, so the 32 keys are distinct.
    for (uint8_t i = 0; i < 32; ++i)
      entries.push_back(entry(i * 7, 1000 + i, i % 2 ? 0x21 : 0x03, h));
    Bytes page = encode_page(entries, h);
    EXPECT_EQ(page.size(), kv_page_size(h));
    EXPECT_EQ(*validate_page(page, h), (PageVerdict{false, 32}));
    auto decoded = decode_page(page, h);
    ASSERT_TRUE(decoded.ok()) << error_of(decoded);
    EXPECT_EQ(*decoded, entries);
  }
}

TEST(KvPages, EmptyPages) {
  const Bytes zero(1450, 0);
  // A page of zeros is accepted although it has neither magic nor CRC. A lookup in it succeeds
  // with no record, which is different from an error.
  EXPECT_EQ(*validate_page(zero, 32), (PageVerdict{true, 0}));
  EXPECT_TRUE(decode_page(zero, 32)->empty());
  EXPECT_FALSE(find_in_page(zero, 32, key_of(0), true)->has_value());

  // An encoded page without slots is well formed, not "empty": it has a magic.
  Bytes none = encode_page({}, 32);
  EXPECT_EQ(to_hex(ByteView(none).first(10)), "773a1f5c91c4a95d0000");
  EXPECT_EQ(*validate_page(none, 32), (PageVerdict{false, 0}));
}

// The checks run in a fixed order: header length, magic, CRC, slot count, room for the slots. Each
// bad page passes the checks before the one it names, so changes to the count are signed again. A
// zero magic alone does not make a page empty.
TEST(KvPages, ValidationErrorsInOrder) {
  const Bytes good = encode_page(std::vector<KvEntry>{entry(1, 100)}, 32);
  auto with = [&](auto change) {
    Bytes p = good;
    change(p);
    return p;
  };
  // The room needed follows the slot count: 32 slots need 10 + 32 * 45 = 1450 bytes, but none need
  // only the header, so these 10 bytes are valid.
  Bytes header10(10, 0);
  store_le<uint32_t>(header10.data(), kKvPageMagic);
  resign(header10);

  struct Case {
    const char* what;
    Bytes page;
    std::string error;
  };
  const Case cases[] = {
      {"9 bytes", Bytes(9, 0), corrupt(0, "Page data too short for header")},
      {"magic 0, count 1", with([](Bytes& p) { store_le<uint32_t>(p.data(), 0); }),
       corrupt(0, "page magic mismatch (got 0x00000000, expected 0x5c1f3a77)")},
      {"other magic", with([](Bytes& p) { p[0] = 0x78; }),
       corrupt(0, "page magic mismatch (got 0x5c1f3a78, expected 0x5c1f3a77)")},
      {"bad crc", with([](Bytes& p) { store_le<uint32_t>(p.data() + 4, 0x0000abcd); }),
       corrupt(0, "page CRC mismatch (stored 0000abcd, computed 8836781a)")},
      {"33 slots", with([](Bytes& p) { store_le<uint16_t>(p.data() + 8, 33), resign(p); }),
       corrupt(0, "Page entry count 33 exceeds maximum 32")},
      {"32 slots, short buffer",
       with([](Bytes& p) { store_le<uint16_t>(p.data() + 8, 32), p.resize(1449), resign(p); }),
       corrupt(0, "Page data too short: need 1450 bytes for 32 entries, got 1449")},
      {"10-byte header, no slots", header10, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(validate_page(c.page, 32)), c.error) << c.what;
    EXPECT_EQ(error_of(decode_page(c.page, 32)), c.error) << c.what;
    // The key looked up is the one the undamaged page holds, so the lookup must check the page
    // before it searches.
    EXPECT_EQ(error_of(find_in_page(c.page, 32, key_of(1), true)), c.error) << c.what;
  }
}

TEST(KvPages, EveryCoveredByteIsUnderTheCrc) {
  std::vector<KvEntry> entries = {entry(1, 100), entry(50, 200)};
  const Bytes good = encode_page(entries, 32);
  // Starts after the header, since a changed magic is reported as such before the CRC is compared.
  // Two slots end at byte 100, and from there on the loop flips bits in the zero fill.
  for (size_t i = 10; i < good.size(); ++i) {
    Bytes p = good;
    p[i] ^= 0x01;
    auto r = validate_page(p, 32);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error().text().rfind("page CRC mismatch", 0), 0u) << "byte " << i;
  }
}

TEST(KvPages, FindInPage) {
  // Of the three flag values only 0x22 has the 0x20 bit, and only that record is hidden.
  std::vector<KvEntry> entries = {entry(1, 100, 0x02), entry(2, 200, 0x22), entry(3, 300, 0x04)};
  const Bytes page = encode_page(entries, 32);
  struct Case {
    Bytes key;
    bool include_deleted;
    std::optional<KvEntry> found;
  };
  const Case cases[] = {
      {key_of(1), false, entries[0]},      {key_of(3), false, entries[2]},
      {key_of(2), false, std::nullopt},  // tombstone hidden
      {key_of(2), true, entries[1]},       {key_of(9), true, std::nullopt},
      {key_of(1, 31), true, std::nullopt},  // not H bytes
      {key_of(1, 33), true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Unlike encoding, a lookup does not pad or cut its key: one of the wrong length is a plain
    // miss, even if its first 32 bytes match a slot.
    auto r = find_in_page(page, 32, c.key, c.include_deleted);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(*r, c.found) << to_hex(c.key);
  }
}

TEST(KvPages, UpsertReplacesInPlaceAndRefusesPastThirtyTwo) {
  std::vector<KvEntry> list;
  for (uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(page_upsert(list, entry(i, i)));
  ASSERT_EQ(list.size(), 32u);

  // The search for the key comes before the limit on slots, so a full list still takes a
  // replacement.
  const KvEntry replacement = entry(5, 9999, 0x25);
  EXPECT_TRUE(page_upsert(list, replacement));
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list[5], replacement);

  const auto before = list;
  EXPECT_FALSE(page_upsert(list, entry(200, 1)));
  // A refused record must leave the list as it was, since the caller goes on using it.
  EXPECT_EQ(list, before);

  std::vector<KvEntry> small = {entry(1, 1), entry(2, 2)};
  EXPECT_TRUE(page_upsert(small, entry(3, 3)));
  EXPECT_TRUE(page_upsert(small, entry(1, 77)));
  EXPECT_EQ(small[0].offset, 77u);
  EXPECT_EQ(small[2].offset, 3u);
}

// Every slot count of both page sizes: the CRC that skips the zero fill is
// the CRC of the whole page, and a byte changed in the fill is caught.
TEST(PageCrc, SkippingTheZeroFillGivesTheCrcOfTheWholePage) {
  for (size_t hash_len : {size_t{32}, size_t{64}}) {
    std::vector<KvEntry> slots;
    // One slot is added at the end of each pass, so slots.size() equals count when the page is
    // encoded. The 33rd, added in the last pass, is never encoded.
    for (size_t count = 0; count <= kKvPageSlots; ++count) {
      SCOPED_TRACE(::testing::Message() << "H " << hash_len << ", " << count << " slots");
      Bytes page = encode_page(slots, hash_len);
      Bytes zeroed = page;
      store_le<uint32_t>(zeroed.data() + 4, 0);
      EXPECT_EQ(load_le<uint32_t>(page.data() + 4),
                static_cast<uint32_t>(crc32(0, zeroed.data(), static_cast<uInt>(zeroed.size()))));
      EXPECT_TRUE(validate_page(page, hash_len).ok());
      // A full page has no fill: its last byte belongs to the last slot.
      if (count < kKvPageSlots) {
        page.back() = 1;
        EXPECT_FALSE(validate_page(page, hash_len).ok());
        // With its CRC taken over the changed fill it passes, as before.
        zeroed.back() = 1;
        store_le<uint32_t>(page.data() + 4,
                           static_cast<uint32_t>(crc32(0, zeroed.data(), static_cast<uInt>(zeroed.size()))));
        EXPECT_TRUE(validate_page(page, hash_len).ok());
      }
      Bytes k(hash_len, static_cast<uint8_t>(count + 1));
      slots.push_back(KvEntry{std::move(k), 1000 + count, 77, 1});
    }
  }
}

}  // namespace
}  // namespace fenndb::engine
