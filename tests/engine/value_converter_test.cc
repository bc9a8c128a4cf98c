/*
 * Checks how an index definition becomes a converter and what the converter does with bytes: place
 * a key as a number on a range, expand a value into search keys, and write itself to bytes and
 * back. Each test runs a table of cases; def() and conv() build converters through
 * converter_for_definition(), while decode_converter() covers the way back from bytes. The last
 * test calls the phonetic functions directly, whose codes the soundex and metaphone converters
 * return as keys. The tests share no state.
 */
#include "engine/value_converter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "engine/phonetic.h"
#include "error_of.h"

namespace fenndb::engine {
namespace {

// A bound left out lets the converter use its type's own range, as the i64, f64 and timestamp
// cases below do.
IndexDefinition def(std::string type, std::optional<double> min = std::nullopt,
                    std::optional<double> max = std::nullopt) {
  return IndexDefinition{min, max, "@f", std::move(type), std::nullopt};
}

// EXPECT is used because a gtest ASSERT needs a function that returns void.
Converter conv(std::string type, std::optional<double> min = std::nullopt,
               std::optional<double> max = std::nullopt) {
  auto c = converter_for_definition(def(std::move(type), min, max));
  EXPECT_TRUE(c.ok()) << error_of(c);
  return *c;
}

// The lowest n bytes of v, most significant first, the order in which keys hold numbers: be(15, 2)
// gives 0, 15.
Bytes be(uint64_t v, size_t n) {
  Bytes out(n);
  for (size_t i = n; i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}
Bytes be_f64(double d) { return be(std::bit_cast<uint64_t>(d), 8); }

std::vector<std::string> texts(const std::vector<Bytes>& keys) {
  std::vector<std::string> out;
  for (const Bytes& k : keys) out.emplace_back(k.begin(), k.end());
  return out;
}

TEST(ValueConverter, Positions) {
  // Milliseconds of 2035-01-01 over those of 2100-01-01, the upper end of the range used without
  // bounds; this comes to exactly 0.5.
  const double ts_2035 = (2051222400000.0) / 4102444800000.0;
  // The position is (value - min) / (max - min): 15 in [10, 20] gives 5 / 10 = 0.5, and 30 gives
  // 20 / 10 = 2.0, as u16 is cut only at the bottom. For u8 a min of 300 becomes 255, and a range
  // without width gives 0.5. A string adds its length, 3 of at most 10, with weight 0.3 to its
  // first byte, 97 of 255, with weight 0.7. A number or hash key that is too short gives 0.
  struct Case {
    const char* what;
    Converter c;
    Bytes key;
    double want;
  } cases[] = {
      {"u8 min 300: both bounds 255", conv("u8", 300), be(7, 1), 0.5},
      {"u16 [10, 20] 15", conv("u16", 10, 20), be(15, 2), 0.5},
      {"u16 below min", conv("u16", 10, 20), be(5, 2), 0.0},
      {"u16 above max is not clamped", conv("u16", 10, 20), be(30, 2), 2.0},
      {"u16 one byte", conv("u16", 10, 20), be(15, 1), 0.0},
      {"u64 reads the first 8 bytes", conv("u64", 0, 1000), be(500, 8), 0.5},
      {"i64 clamped", conv("i64", -10, 10), be(static_cast<uint64_t>(int64_t{-20}), 8), 0.0},
      {"i64 full range middle", conv("i64"), be(0, 8), 0.5},
      {"f64 0.25", conv("f64"), be_f64(0.25), 0.25},
      {"f64 2.0 clamped", conv("f64"), be_f64(2.0), 1.0},
      {"f64 NaN", conv("f64"), be_f64(std::nan("")), 0.0},
      {"string max 10 abc", conv("string", std::nullopt, 10), to_bytes("abc"),
       0.3 * 0.3 + 0.7 * 97 / 255.0},
      {"string empty", conv("string"), {}, 0.0},
      {"timestamp 1970-01-01", conv("timestamp"), to_bytes("1970-01-01"), 0.0},
      {"timestamp 2100 with Z", conv("timestamp"), to_bytes("2100-01-01T00:00:00Z"), 1.0},
      {"timestamp 2035-01-01", conv("timestamp"), to_bytes("2035-01-01"), ts_2035},
      {"timestamp yesterday is 0", conv("timestamp"), to_bytes("yesterday"), 0.0},
      {"hash", conv("hash"), be(uint64_t{1} << 63, 8), 0.5},
      {"hash short", conv("hash"), be(1, 7), 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.c.normalize(c.key), c.want) << c.what;
}

TEST(ValueConverter, Timestamps) {
  // A time without a zone is read as UTC, so 08:00 is the same moment as 10:00 at +02:00. Parts of
  // a millisecond are dropped, not rounded: .1239 becomes 123. A date alone means midnight,
  // 28800000 ms before 08:00. Text that is no valid time, such as February 30, gives 0 and no
  // error.
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", 1714550400000},
      {"2024-05-01T08:00:00", 1714550400000},
      {"  2024-05-01T08:00:00.1239 ", 1714550400123},
      {"2024-05-01", 1714521600000},
      {"12345", 12345},
      {"-7", -7},
      // Not "tomorrow": eight bytes of any kind are big-endian milliseconds.
      {"yesterday", 0},
      {"2024-02-30", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp(to_bytes(c.text)), c.ms) << c.text;
  EXPECT_EQ(parse_timestamp(be(1714550400000, 8)), 1714550400000) << "8 bytes are big-endian ms";
  EXPECT_EQ(parse_timestamp(Bytes{0xFF, 0xFE}), 0) << "not UTF-8";
}

TEST(ValueConverter, EncodedForms) {
  // The first byte is the type's tag and the bounds follow, lowest byte first, unlike in keys:
  // 1024 is 0x00, 0x04, 0x00, 0x00. The phonetic types share tag 12, and a second byte picks the
  // algorithm. Bounds outside the type are cut before encoding, so u8 with -5 and 999 stores 0 and
  // 255.
  struct Case {
    const char* what;
    Converter c;
    Bytes bytes;
    std::string_view type_name;
  } cases[] = {
      {"string max 0 is 1024", conv("string", std::nullopt, 0), {8, 0x00, 0x04, 0x00, 0x00}, "string"},
      {"u8 clamped", conv("u8", -5, 999), {2, 0, 255}, "u8"},
      {"u16", conv("u16", 10, 20), {3, 10, 0, 20, 0}, "u16"},
      {"hash", conv("hash"), {1}, "hash"},
      {"trigram", conv("trigram"), {11}, "trigram"},
      {"soundex", conv("soundex"), {12, 0}, "soundex"},
      {"phonetic is dmetaphone", conv("phonetic"), {12, 1}, "dmetaphone"},
      {"dmetaphone", conv("dmetaphone"), {12, 1}, "dmetaphone"},
      {"dmetaphone_alt", conv("dmetaphone_alt"), {12, 2}, "dmetaphone_alt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c.to_bytes(), c.bytes) << c.what;
    EXPECT_EQ(c.c.type_name(), c.type_name) << c.what;
    auto back = decode_converter(c.bytes);
    ASSERT_TRUE(back.ok()) << c.what << ": " << error_of(back);
    EXPECT_EQ(*back, c.c) << c.what;
  }
  const Converter all[] = {conv("u32", 1, 2), conv("u64", 3, 4), conv("i64", -3, 4),
                           conv("f64", -0.5, 9.5), conv("timestamp", -1, 99)};
  for (const Converter& c : all) EXPECT_EQ(*decode_converter(c.to_bytes()), c) << c.kind_name();
}

TEST(ValueConverter, Refusals) {
  // Tag 0x05 is followed by two eight-byte bounds, so ten bytes are too few; 0x08 is followed by a
  // four-byte maximum, so three are.
  struct Case {
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {{}, "Converter data is empty"},
      {{0x0C, 0x03}, "Unknown phonetic algorithm: 3"},
      {{0x0C}, "Phonetic converter missing algorithm byte"},
      {{0x0A}, "Unknown converter type tag: 0x0A"},
      {{0x00}, "Unknown converter type tag: 0x00"},
      {{0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "U64Converter data too short"},
      {{0x08, 1, 2, 3}, "StringConverter data too short"},
      {{0x09}, "TimestampConverter data too short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(decode_converter(c.bytes)), corrupt(0, c.reason)) << c.reason;
  }
  EXPECT_EQ(error_of(converter_for_definition(def("xyz"))),
            corrupt(0, "Unknown converter type: 'xyz'"));
  EXPECT_FALSE(converter_for_definition(def("U64")).ok()) << "type texts are compared exactly";
}

TEST(ValueConverter, Expansions) {
  // For trigrams a word is lower-cased and padded with two spaces in front and one behind: "
  // hello " has eight characters and so six trigrams, kept in order of appearance. Windows count
  // characters, not bytes, as the two-byte letter shows. Phonetic keys come sorted and without
  // repeats; a word with no alternate code gives its primary one, so Smith yields SM0 beside SMTT.
  struct Case {
    const char* what;
    Converter c;
    std::string value;
    std::vector<std::string> keys;
  } cases[] = {
      {"trigrams of Hello", conv("trigram"), "Hello", {"  h", " he", "hel", "ell", "llo", "lo "}},
      {"repeated trigrams once", conv("trigram"), "a-a", {"  a", " a "}},
      {"no word", conv("trigram"), "-- !", {}},
      {"full lower-casing", conv("trigram"), "\xC3\x84x", {"  \xC3\xA4", " \xC3\xA4x", "\xC3\xA4x "}},
      {"soundex distinct sorted", conv("soundex"), "Smith smith 42", {"S530"}},
      {"soundex two words", conv("soundex"), "Rupert  Lee", {"L000", "R163"}},
      {"alternate falls back", conv("dmetaphone_alt"), "Schmidt Smith", {"SM0", "SMTT"}},
      {"primary", conv("dmetaphone"), "Schmidt", {"XMTT"}},
      {"plain value", conv("u64"), "raw", {"raw"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(c.c.expand(to_bytes(c.value))), c.keys) << c.what;
  EXPECT_TRUE(conv("trigram").expand(Bytes{0xC3}).empty()) << "not UTF-8";
  EXPECT_TRUE(conv("soundex").expand(Bytes{0xFF, 'A'}).empty()) << "not UTF-8";
}

TEST(Phonetic, Codes) {
  // The literal with \x9F is split before its e because a hex escape takes in the hex digits that
  // follow, and e is one. A word without letters has empty codes, but its alternate is nullopt,
  // not an empty string; the comparison below tells these apart.
  struct Case {
    const char* word;
    const char* soundex;
    const char* primary;
    std::optional<std::string> alternate;
  } cases[] = {
      {"Robert", "R163", "RPRT", std::nullopt},
      {"Rupert", "R163", "RPRT", std::nullopt},
      {"Pfister", "P236", "PFST", std::nullopt},
      {"M\xC3\xBCller", "M460", "MLR", std::nullopt},
      {"Stra\xC3\x9F" "e", "S362", "STRS", std::nullopt},
      {"Shaw", "S000", "X", std::nullopt},
      {"A", "A000", "A", std::nullopt},
      {"Smith", "S530", "SM0", std::nullopt},
      {"Thomas", "T520", "0MS", std::nullopt},
      {"Philip", "P410", "FLP", std::nullopt},
      {"Knight", "K523", "NT", std::nullopt},
      {"Write", "W630", "RT", std::nullopt},
      {"Aeon", "A500", "N", std::nullopt},
      {"Edge", "E320", "AJ", std::nullopt},
      {"Egg", "E200", "A", std::nullopt},
      {"Xavier", "X160", "KSFR", std::nullopt},
      {"Xerxes", "X622", "KSRK", std::nullopt},
      {"Science", "S520", "SSNS", std::nullopt},
      {"Accident", "A235", "AKST", std::nullopt},
      {"Cough", "C200", "K", std::nullopt},
      {"Ghost", "G230", "KST", std::nullopt},
      {"Whale", "W400", "HL", std::nullopt},
      {"Church", "C620", "XRX", std::nullopt},
      {"Nation", "N350", "NXN", std::nullopt},
      {"Tymczak", "T522", "TMKS", std::nullopt},
      {"Bigger", "B260", "PR", std::nullopt},
      {"Backer", "B260", "PKKR", std::nullopt},
      {"Jackson", "J250", "JKKN", std::nullopt},
      {"Water", "W360", "ATR", std::nullopt},
      {"Yes", "Y200", "AS", std::nullopt},
      {"Schmidt", "S530", "XMTT", "SMTT"},
      {"Schwarz", "S620", "XARS", "SARS"},
      {"Scholar", "S460", "XLR", "SLR"},
      {"Sch", "S000", "X", "S"},
      {"42", "", "", std::nullopt},
      {"---", "", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(soundex(c.word), c.soundex) << c.word;
    EXPECT_EQ(metaphone_primary(c.word), c.primary) << c.word;
    EXPECT_EQ(metaphone_alternate(c.word), c.alternate) << c.word;
  }
}

}  // namespace
}  // namespace fenndb::engine
