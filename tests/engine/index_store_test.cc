/*
 * Builds small in-memory indexes, changes them one file at a time and compares them with what
 * comes back from their encoded bytes. replace_file_values changes the sorted entries and the
 * stored values but leaves the bucket table stale, so rebuild_buckets has to run before a changed
 * index is compared with its decoded copy. The later tests cut an encoding into sections and
 * rejoin them with parts missing or altered, to separate the input that decoding repairs from the
 * input it refuses. File keys are 32 bytes throughout, the length handed to the encoder and the
 * decoder.
 */
#include "engine/index_store.h"

#include <gtest/gtest.h>

#include <bit>

#include "error_of.h"

namespace fenndb::engine {
namespace {

const Bytes k1(32, 0x11), k2(32, 0x22);

// High byte first: 500 is 0x01F4 and gives {0x01, 0xF4}.
Bytes be16(uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// A u16 index over 0..1000: the value v sits at v / 1000.
FieldIndex u16_index() {
  return *new_field_index("@size", Converter::unsigned_int(ConverterKind::U16, 0, 1000));
}

// The 19 fixed bytes are the version (1), the name length (2) and four 4-byte fields: converter
// length, table length, entry count and value count. The 5 is the name "@size".
TEST(IndexStore, NewIndexEncodesToItsSizeAndBack) {
  const FieldIndex index = u16_index();
  const Bytes bytes = encode_field_index(index, 32);
  const size_t c = index.converter.to_bytes().size(), t = encode_nvt(index.table).size();
  EXPECT_EQ(bytes.size(), 19 + 5 + c + t);
  auto back = decode_field_index(bytes, 32);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, index);
}

// Entries are ordered by scalar, not by insertion: 250 / 1000 = 0.25 comes before the earlier 0.5.
// A bucket holds the position of its first entry and a count, so with 1024 buckets 0.25 falls in
// bucket 256 as {0, 1} and 0.5 in bucket 512 as {1, 1}.
TEST(IndexStore, EntriesStaySortedAndBucketsFollow) {
  FieldIndex index = u16_index();
  replace_file_values(index, k1, {be16(500)});
  replace_file_values(index, k2, {be16(250)});
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[0], (IndexEntry{0.25, k2}));
  EXPECT_EQ(index.entries[1], (IndexEntry{0.5, k1}));
  EXPECT_TRUE(index.nvt_dirty);
  rebuild_buckets(index);
  EXPECT_FALSE(index.nvt_dirty);
  EXPECT_EQ(index.table.buckets[256], (NvtBucket{0, 1}));
  EXPECT_EQ(index.table.buckets[512], (NvtBucket{1, 1}));

  // New values for a known file take the place of its old ones: the entry at 0.5 goes and the
  // value count stays at 2.
  replace_file_values(index, k1, {be16(750)});
  EXPECT_EQ(index.entries[1], (IndexEntry{0.75, k1}));
  EXPECT_EQ(index.values.at(k1), be16(750));
  EXPECT_EQ(index.values.size(), 2u);

  // An empty list removes the file from both the entries and the values.
  replace_file_values(index, k1, {});
  EXPECT_EQ(index.entries.size(), 1u);
  EXPECT_FALSE(index.values.contains(k1));

  replace_file_values(index, k1, {be16(250)});
  EXPECT_EQ(index.entries[0].file_key, k1) << "an equal scalar goes first";

  // Both files now sit at 0.25, so this round trip also covers two entries sharing one bucket.
  rebuild_buckets(index);
  auto back = decode_field_index(encode_field_index(index, 32), 32);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, index);
}

// One value can expand to several entries or to none. "--" yields no trigram, yet its file stays
// in the values, unlike a file given an empty list.
TEST(IndexStore, ExpandedValuesGiveSeveralEntries) {
  FieldIndex index = *new_field_index("@path", Converter::trigram());
  replace_file_values(index, k1, {to_bytes("ab")});
  EXPECT_EQ(index.entries.size(), 3u) << "  a,  ab, ab ";
  replace_file_values(index, k2, {to_bytes("--")});
  EXPECT_TRUE(index.values.contains(k2)) << "a value without items is kept";
  EXPECT_EQ(index.entries.size(), 3u);
}

TEST(IndexStore, FieldNameLongerThanItsLengthFieldIsRefused) {
  EXPECT_EQ(error_of(new_field_index(std::string(65536, 'f'), Converter::hash())),
            invalid_input("Field name too long: 65536 bytes exceeds u16 max (65535)"));
  EXPECT_TRUE(new_field_index(std::string(65535, 'f'), Converter::hash()).ok());
}

// The sections of an encoding, to build damaged and older forms from.
struct Parts {
  Bytes head;   // version, name, converter
  Bytes table;  // with its length
  Bytes rest;   // entry count onwards
};

// Finds the cuts by recomputing section sizes: 3 bytes of version and name length, then 4-byte
// lengths before the converter and the table. These sums must follow the encoder's layout, or the
// pieces stop lining up.
Parts parts_of(const FieldIndex& index) {
  const Bytes all = encode_field_index(index, 32);
  const size_t head = 3 + index.field_name.size() + 4 + index.converter.to_bytes().size();
  const size_t table = 4 + encode_nvt(index.table).size();
  return {Bytes(all.begin(), all.begin() + head), Bytes(all.begin() + head, all.begin() + head + table),
          Bytes(all.begin() + head + table, all.end())};
}

// The views may point at temporaries in the call's braces; those live until the full expression
// ends, and the bytes are copied before that.
Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) append(out, p);
  return out;
}

// The index is rebuilt before it is cut up, so equality holds only if decoding also fills a fresh
// table's buckets from the entries.
TEST(IndexStore, OlderAndDamagedFormsDecode) {
  FieldIndex index = u16_index();
  replace_file_values(index, k1, {be16(500)});
  replace_file_values(index, k2, {be16(250)});
  rebuild_buckets(index);
  const Parts p = parts_of(index);

  auto older = decode_field_index(join({p.head, p.rest}), 32);
  ASSERT_TRUE(older.ok()) << error_of(older);
  EXPECT_EQ(*older, index) << "no table section: a fresh table, the same entries";

  Bytes damaged_table = p.table;
  // Bytes 0 to 3 hold the table's length and stay intact, so the entries behind the table can
  // still be found.
  damaged_table[4] = 5;  // the table's version byte
  auto damaged = decode_field_index(join({p.head, damaged_table, p.rest}), 32);
  ASSERT_TRUE(damaged.ok()) << error_of(damaged);
  EXPECT_EQ(*damaged, index);

  // A table of no buckets names no bucket for any entry: a fresh one instead.
  FieldIndex empty_table = index;
  empty_table.table.buckets.clear();
  auto zero = decode_field_index(join({p.head, parts_of(empty_table).table, p.rest}), 32);
  ASSERT_TRUE(zero.ok()) << error_of(zero);
  EXPECT_EQ(zero->table.buckets.size(), kFieldIndexBuckets);
  EXPECT_EQ(*zero, index);

  Bytes no_values = join({p.head, p.table, p.rest});
  // Drops both value records, each a 32-byte key, a 4-byte length and a 2-byte value: 76 bytes in
  // all.
  no_values.resize(no_values.size() - 2 * (32 + 4 + 2));
  auto cut = decode_field_index(no_values, 32);
  ASSERT_TRUE(cut.ok()) << error_of(cut);
  EXPECT_TRUE(cut->values.empty()) << "ends right after the value count";
  // Adds a whole key but only 3 of the 4 length bytes, so the record ends inside its length field.
  no_values.resize(no_values.size() + 32 + 3);
  std::copy(k1.begin(), k1.end(), no_values.end() - 35);
  EXPECT_TRUE(decode_field_index(no_values, 32).ok()) << "cut inside a value record";

  FieldIndex none = u16_index();
  const Parts e = parts_of(none);
  // There is no table section here. The four zero bytes must be read as the entry count, followed
  // by one value record: k1, length 2, bytes 7 and 9.
  Bytes old_empty = join({e.head, Bytes{0, 0, 0, 0}, Bytes{1, 0, 0, 0}, k1, Bytes{2, 0, 0, 0, 7, 9}});
  auto old = decode_field_index(old_empty, 32);
  ASSERT_TRUE(old.ok()) << error_of(old);
  EXPECT_TRUE(old->entries.empty());
  EXPECT_EQ(old->values.at(k1), (Bytes{7, 9}));
  EXPECT_EQ(old->table.buckets.size(), kFieldIndexBuckets);
}

TEST(IndexStore, DecodeRefusals) {
  const Parts p = parts_of(u16_index());
  // Little-endian 0x0FFFFFFF, or 268435455 entries. At 40 bytes each (an 8-byte scalar and a
  // 32-byte key) they need 10737418200 bytes, which does not fit in 32 bits.
  Bytes many{0xFF, 0xFF, 0xFF, 0x0F};
  struct Case {
    const char* what;
    Bytes data;
    std::string error;
  } cases[] = {
      {"empty", {}, corrupt(0, "FieldIndex data is empty")},
      {"version 1", {1, 0, 0}, EngineError::invalid_entry_version(1).debug_string()},
      {"name length cut", {0, 5}, corrupt(0, "FieldIndex data too short for field name length")},
      {"name cut", {0, 5, 0, 'a'}, corrupt(0, "FieldIndex data too short for field name")},
      {"bad name", {0, 1, 0, 0xFF, 1, 0, 0, 0, 1},
       EngineError::corrupt_entry(2, "Invalid UTF-8 field name: invalid utf-8 sequence of 1 bytes from index 0")
           .debug_string()},
      {"converter length cut", {0, 0, 0, 1, 0}, corrupt(0, "FieldIndex data too short for converter length")},
      {"converter cut", {0, 0, 0, 3, 0, 0, 0, 1}, corrupt(0, "FieldIndex data too short for converter data")},
      {"no entry count", {0, 0, 0, 1, 0, 0, 0, 1, 0}, corrupt(0, "FieldIndex data too short for entry count")},
      {"entries promised", join({p.head, p.table, many}),
       corrupt(0, "FieldIndex data too short for 268435455 entries (need 10737418200 bytes, have 0)")},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(decode_field_index(c.data, 32)), c.error) << c.what;
}

// The root directory must not give a double slash, and the IndexKey overload follows the same
// naming.
TEST(IndexStore, IndexFilePaths) {
  EXPECT_EQ(index_file_path("/", "@size", "u64"), "/.fenndb-indexes/@size.u64.idx");
  EXPECT_EQ(index_file_path("/music", "@size", "u64"), "/music/.fenndb-indexes/@size.u64.idx");
  EXPECT_EQ(index_file_path(IndexKey{"/a/b", "@path", "trigram"}), "/a/b/.fenndb-indexes/@path.trigram.idx");
}

}  // namespace
}  // namespace fenndb::engine
