/*
 * Maps the bytes of an indexed value to a fraction that places it within a range, and makes the
 * index keys the value stands for. A converter is a kind plus its parameters, built from an index
 * definition or from stored bytes; to_bytes writes the parameters in the layout decode_converter
 * reads. normalize picks its arithmetic by kind, and expand yields the value itself, its trigrams
 * or its phonetic codes. Numeric values are read big-endian, whereas the parameters are stored
 * little-endian. Timestamps may also be text, tried against several formats.
 */
#include "engine/value_converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "engine/binary_utils.h"
#include "engine/kv_stages.h"
#include "engine/path_utils.h"
#include "engine/phonetic.h"
#include "engine/unicode_text.h"
#include "platform/blake3.h"

namespace fenndb::engine {
namespace {

constexpr uint64_t kDefaultStringLength = 1024;
constexpr int64_t kDefaultTimestampMax = 4102444800000;  // 2100-01-01T00:00:00Z

// Truncating toward zero, saturating; NaN gives 0.
uint64_t saturate_u64(double d) {
  // Written as a negation so that NaN, which fails every ordered comparison, ends here too.
  if (!(d > 0.0)) return 0;
  // The bound is 2^64 because 2^64 - 1 has no exact double; casting a value at or above it would
  // be undefined.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

int64_t saturate_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strictly below: -2^63 itself is exact as a double and casts without loss.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

size_t width_of(ConverterKind kind) {
  switch (kind) {
    case ConverterKind::U8: return 1;
    case ConverterKind::U16: return 2;
    case ConverterKind::U32: return 4;
    default: return 8;
  }
}

uint64_t width_mask(size_t width) {
  // Width 8 is set apart because shifting a 64-bit value by 64 is undefined. Width 2 gives 65536 -
  // 1 = 0xFFFF.
  return width == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * width)) - 1;
}

// The caller must have checked that b holds n bytes.
uint64_t read_be(ByteView b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

double clamp01(double d) { return d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d); }

double signed_position(int64_t v, int64_t min, int64_t max) {
  if (min == max) return 0.5;
  // 128 bits, because max - min over the full i64 range is 2^64 - 1 and would overflow int64_t.
  const __int128 num = static_cast<__int128>(v) - min;
  const __int128 den = static_cast<__int128>(max) - min;
  return clamp01(static_cast<double>(num) / static_cast<double>(den));
}

double digest_position(ByteView key) {
  const Hash32 h = blake3(key);
  // Reads the first 8 digest bytes as a fraction of 2^64. The largest ones round up to 2^64 as a
  // double, so exactly 1.0 can come out.
  return static_cast<double>(load_le<uint64_t>(h.data())) * 0x1p-64;
}

EngineError corrupt(std::string reason) { return EngineError::corrupt_entry(0, std::move(reason)); }

}  // namespace

Converter Converter::unsigned_int(ConverterKind kind, uint64_t min, uint64_t max) {
  Converter c(kind);
  c.umin_ = min;
  c.umax_ = max;
  return c;
}

Converter Converter::i64(int64_t min, int64_t max) {
  Converter c(ConverterKind::I64);
  c.imin_ = min;
  c.imax_ = max;
  return c;
}

Converter Converter::f64(double min, double max) {
  Converter c(ConverterKind::F64);
  c.fmin_ = min;
  c.fmax_ = max;
  return c;
}

Converter Converter::string(uint64_t max_length) {
  Converter c(ConverterKind::String);
  // Zero stands for the default, which also keeps normalize from dividing by zero.
  c.umax_ = max_length == 0 ? kDefaultStringLength : max_length;
  return c;
}

Converter Converter::timestamp(int64_t min, int64_t max) {
  Converter c(ConverterKind::Timestamp);
  c.imin_ = min;
  c.imax_ = max;
  return c;
}

Converter Converter::phonetic(PhoneticAlgorithm algorithm) {
  Converter c(ConverterKind::Phonetic);
  c.algorithm_ = algorithm;
  return c;
}

// Fixed-width numbers that are too short give 0.0 instead of an error, and bytes beyond the width
// are ignored. Equal bounds give 0.5, which avoids a division by zero.
double Converter::normalize(ByteView value) const {
  switch (kind_) {
    case ConverterKind::U8:
    case ConverterKind::U16:
    case ConverterKind::U32:
    case ConverterKind::U64: {
      const size_t n = width_of(kind_);
      if (value.size() < n) return 0.0;
      if (umin_ == umax_) return 0.5;
      // Differences in the kind's own width: not clamped, and a max below
      // min wraps (the value table's lookup clamps).
      const uint64_t mask = width_mask(n);
      const uint64_t v = read_be(value, n);
      // U8 with bounds 10 and 20: 15 gives 5/10 = 0.5, 25 gives 15/10 = 1.5, and 4 gives 0. With
      // bounds 20 and 10 the divisor wraps to 246.
      const uint64_t num = v < umin_ ? 0 : (v - umin_) & mask;
      const uint64_t den = (umax_ - umin_) & mask;
      return static_cast<double>(num) / static_cast<double>(den);
    }
    case ConverterKind::I64:
      if (value.size() < 8) return 0.0;
      return signed_position(static_cast<int64_t>(read_be(value, 8)), imin_, imax_);
    case ConverterKind::F64: {
      if (value.size() < 8) return 0.0;
      const double v = std::bit_cast<double>(read_be(value, 8));
      if (std::isnan(v)) return 0.0;
      if (fmin_ == fmax_) return 0.5;
      return clamp01((v - fmin_) / (fmax_ - fmin_));
    }
    case ConverterKind::Timestamp:
      // Text that cannot be parsed counts as time 0, so with the default bounds it lands at 0.0.
      return signed_position(parse_timestamp(value), imin_, imax_);
    case ConverterKind::Hash:
      return hash_unit_value(value);  // the key index's own arithmetic
    case ConverterKind::String: {
      if (value.empty()) return 0.0;
      const double length = std::min(static_cast<double>(value.size()) / static_cast<double>(umax_), 1.0);
      // Length weighs 0.3 and the first byte 0.7. With a maximum of 1024, a 512-byte value
      // starting with "a" (97) gives 0.15 + 0.266, about 0.416. Later bytes have no influence, so
      // "ab" and "ac" share a position.
      return std::min(0.3 * length + 0.7 * (value[0] / 255.0), 1.0);
    }
    case ConverterKind::Trigram:
    case ConverterKind::Phonetic:
      return digest_position(value);
  }
  return 0.0;
}

bool Converter::is_order_preserving() const {
  switch (kind_) {
    case ConverterKind::Hash:
    case ConverterKind::String:
    case ConverterKind::Trigram:
    case ConverterKind::Phonetic:
      // A string's length can outweigh its first byte: 1024 bytes starting with "a" give about
      // 0.57, a lone "b" about 0.27, with the default maximum. The other three are placed by hash
      // arithmetic or a digest.
      return false;
    default:
      return true;
  }
}

std::string_view Converter::kind_name() const {
  switch (kind_) {
    case ConverterKind::Hash: return "hash";
    case ConverterKind::U8: return "u8";
    case ConverterKind::U16: return "u16";
    case ConverterKind::U32: return "u32";
    case ConverterKind::U64: return "u64";
    case ConverterKind::I64: return "i64";
    case ConverterKind::F64: return "f64";
    case ConverterKind::String: return "string";
    case ConverterKind::Timestamp: return "timestamp";
    case ConverterKind::Trigram: return "trigram";
    case ConverterKind::Phonetic: return "phonetic";
  }
  return "";
}

std::string_view Converter::type_name() const {
  // The algorithm is named instead of the kind, and converter_for_definition accepts each of these
  // names. A definition that said "phonetic" comes back as "dmetaphone".
  if (kind_ != ConverterKind::Phonetic) return kind_name();
  switch (algorithm_) {
    case PhoneticAlgorithm::Soundex: return "soundex";
    case PhoneticAlgorithm::Primary: return "dmetaphone";
    case PhoneticAlgorithm::Alternate: return "dmetaphone_alt";
  }
  return "";
}

// One tag byte, then the parameters at the offsets decode_converter loads them from. Changing a
// width or the order here makes converters already stored unreadable or wrongly read.
Bytes Converter::to_bytes() const {
  Bytes out{kind_tag()};
  switch (kind_) {
    case ConverterKind::U8:
      out.push_back(static_cast<uint8_t>(umin_));
      out.push_back(static_cast<uint8_t>(umax_));
      break;
    case ConverterKind::U16:
      put_le(out, static_cast<uint16_t>(umin_));
      put_le(out, static_cast<uint16_t>(umax_));
      break;
    case ConverterKind::U32:
      put_le(out, static_cast<uint32_t>(umin_));
      put_le(out, static_cast<uint32_t>(umax_));
      break;
    case ConverterKind::U64:
      put_le(out, umin_);
      put_le(out, umax_);
      break;
    case ConverterKind::I64:
    case ConverterKind::Timestamp:
      put_le(out, imin_);
      put_le(out, imax_);
      break;
    case ConverterKind::F64:
      // The bit pattern is kept, so the bounds come back exactly, without a trip through decimal
      // text.
      put_le(out, std::bit_cast<uint64_t>(fmin_));
      put_le(out, std::bit_cast<uint64_t>(fmax_));
      break;
    case ConverterKind::String:
      put_le(out, static_cast<uint32_t>(umax_));
      break;
    case ConverterKind::Phonetic:
      out.push_back(static_cast<uint8_t>(algorithm_));
      break;
    case ConverterKind::Hash:
    case ConverterKind::Trigram:
      break;
  }
  return out;
}

std::vector<Bytes> Converter::expand(ByteView value) const {
  if (kind_ == ConverterKind::Trigram) {
    // Invalid text yields no keys at all, where the kinds below keep the raw bytes.
    if (!is_valid_utf8(value)) return {};
    return trigrams(as_text(value));
  }
  if (kind_ == ConverterKind::Phonetic) return phonetic_tokens(algorithm_, value);
  // An empty value still makes one key, the empty one.
  return {Bytes(value.begin(), value.end())};
}

uint64_t Converter::size_hint() const {
  if (kind_ == ConverterKind::Trigram) return 4096;
  if (kind_ == ConverterKind::Phonetic) {
    return algorithm_ == PhoneticAlgorithm::Soundex ? 8192 : 16384;
  }
  return 1024;
}

EngineResult<Converter> converter_for_definition(const IndexDefinition& d) {
  const std::string& t = d.converter_type;
  auto bounded = [&](ConverterKind kind, uint64_t top) {
    // Saturated first, then cut to the kind's top: for u8 a min of -5 becomes 0 and a max of 300
    // becomes 255.
    const uint64_t min = d.min ? std::min(saturate_u64(*d.min), top) : 0;
    const uint64_t max = d.max ? std::min(saturate_u64(*d.max), top) : top;
    return Converter::unsigned_int(kind, min, max);
  };
  if (t == "u8") return bounded(ConverterKind::U8, 0xFF);
  if (t == "u16") return bounded(ConverterKind::U16, 0xFFFF);
  if (t == "u32") return bounded(ConverterKind::U32, 0xFFFFFFFF);
  if (t == "u64") return bounded(ConverterKind::U64, std::numeric_limits<uint64_t>::max());
  if (t == "i64") {
    return Converter::i64(d.min ? saturate_i64(*d.min) : std::numeric_limits<int64_t>::min(),
                          d.max ? saturate_i64(*d.max) : std::numeric_limits<int64_t>::max());
  }
  // Without bounds the range is 0 to 1, so larger values all clamp to 1.0.
  if (t == "f64") return Converter::f64(d.min.value_or(0.0), d.max.value_or(1.0));
  if (t == "hash") return Converter::hash();
  // min has no effect here. A missing max passes 0 and so selects the default length.
  if (t == "string") return Converter::string(d.max ? saturate_u64(*d.max) : 0);
  if (t == "trigram") return Converter::trigram();
  if (t == "timestamp") {
    return Converter::timestamp(d.min ? saturate_i64(*d.min) : 0,
                                d.max ? saturate_i64(*d.max) : kDefaultTimestampMax);
  }
  if (t == "soundex") return Converter::phonetic(PhoneticAlgorithm::Soundex);
  if (t == "phonetic" || t == "dmetaphone") return Converter::phonetic(PhoneticAlgorithm::Primary);
  if (t == "dmetaphone_alt") return Converter::phonetic(PhoneticAlgorithm::Alternate);
  return corrupt(fmt::format("Unknown converter type: '{}'", t));
}

EngineResult<Converter> decode_converter(ByteView data) {
  if (data.empty()) return corrupt("Converter data is empty");
  const uint8_t tag = data[0];
  // n counts the tag byte. Only a minimum is tested, so bytes after the parameters are ignored.
  auto need = [&](size_t n, const char* name) -> EngineResult<void> {
    if (data.size() < n) return corrupt(fmt::format("{}Converter data too short", name));
    return {};
  };
  switch (tag) {
    case 1: return Converter::hash();
    case 2:
      FENNDB_TRY(need(3, "U8"));
      return Converter::unsigned_int(ConverterKind::U8, data[1], data[2]);
    case 3:
      FENNDB_TRY(need(5, "U16"));
      return Converter::unsigned_int(ConverterKind::U16, load_le<uint16_t>(&data[1]),
                                     load_le<uint16_t>(&data[3]));
    case 4:
      FENNDB_TRY(need(9, "U32"));
      return Converter::unsigned_int(ConverterKind::U32, load_le<uint32_t>(&data[1]),
                                     load_le<uint32_t>(&data[5]));
    case 5:
      FENNDB_TRY(need(17, "U64"));
      return Converter::unsigned_int(ConverterKind::U64, load_le<uint64_t>(&data[1]),
                                     load_le<uint64_t>(&data[9]));
    case 6:
      FENNDB_TRY(need(17, "I64"));
      return Converter::i64(load_le<int64_t>(&data[1]), load_le<int64_t>(&data[9]));
    case 7:
      FENNDB_TRY(need(17, "F64"));
      return Converter::f64(std::bit_cast<double>(load_le<uint64_t>(&data[1])),
                            std::bit_cast<double>(load_le<uint64_t>(&data[9])));
    case 8:
      FENNDB_TRY(need(5, "String"));
      // A stored 0 turns into the default length here, as it does for a definition.
      return Converter::string(load_le<uint32_t>(&data[1]));
    case 9:
      FENNDB_TRY(need(17, "Timestamp"));
      return Converter::timestamp(load_le<int64_t>(&data[1]), load_le<int64_t>(&data[9]));
    case 11: return Converter::trigram();
    case 12:
      if (data.size() < 2) return corrupt("Phonetic converter missing algorithm byte");
      // Tested before the cast, so that the enum holds one of the three algorithms the switches
      // handle.
      if (data[1] >= 3) return corrupt(fmt::format("Unknown phonetic algorithm: {}", data[1]));
      return Converter::phonetic(static_cast<PhoneticAlgorithm>(data[1]));
    default:
      return corrupt(fmt::format("Unknown converter type tag: 0x{:02X}", tag));
  }
}

// --- Timestamps ----------------------------------------------------------------

namespace {

// Reads text from left to right. A failed step leaves the position and the output as they were,
// but earlier steps stay consumed, so each format starts with a cursor of its own.
class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}
  bool digits(size_t n, int64_t& out) {
    if (pos_ + n > s_.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool take(char c) { return take_any(std::string_view(&c, 1)); }
  bool take_any(std::string_view set) {
    if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Gives 0 at the end of the text, without moving.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : 0; }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which lies in era -1 at
  // year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01: era 4 gives 584388, doe is 135080, and the sum less 719468 is 0.
  return era * 146097 + doe - 719468;
}

bool valid_date(int64_t y, int64_t m, int64_t d) {
  // The month must be checked before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 2000-02-29 passes, 1900-02-29 does not.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool read_date(TextCursor& c, int64_t& days) {
  int64_t y, m, d;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, m) || !c.take('-') || !c.digits(2, d)) {
    return false;
  }
  if (!valid_date(y, m, d)) return false;
  days = days_from_civil(y, m, d);
  return true;
}

// HH:MM:SS with an optional fraction (truncated to ms) when `fraction`.
bool read_time(TextCursor& c, bool fraction, int64_t& ms) {
  int64_t h, mi, s;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi) || !c.take(':') || !c.digits(2, s)) {
    return false;
  }
  // Second 60 is let through for leap seconds and carries over: 23:59:60 equals 00:00:00 of the
  // next day.
  if (h > 23 || mi > 59 || s > 60) return false;
  ms = ((h * 60 + mi) * 60 + s) * 1000;
  if (fraction && c.take('.')) {
    int64_t scale = 100, frac = 0;
    size_t n = 0;
    for (int64_t digit; c.digits(1, digit); ++n) {
      // ".5" gives 500 and ".1239" gives 100 + 20 + 3. From the fourth digit on the scale is 0, so
      // further digits are consumed but add nothing.
      frac += digit * scale;
      scale /= 10;
    }
    // A point with no digit after it is an error.
    if (n == 0) return false;
    ms += frac;
  }
  return true;
}

// RFC 3339: date, T (or t or a space), time, fraction, Z or +hh:mm.
std::optional<int64_t> rfc3339(std::string_view s) {
  TextCursor c(s);
  int64_t days, ms;
  if (!read_date(c, days) || !c.take_any("Tt ") || !read_time(c, true, ms)) return std::nullopt;
  int64_t offset_min = 0;
  if (!c.take_any("Zz")) {
    // Looked at before take_any consumes it, since that only reports success.
    const char sign = c.peek();
    int64_t oh, om;
    if (!c.take_any("+-") || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!c.done()) return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 is 3600000 - 3600000 = 0.
  return days * 86400000 + ms - offset_min * 60000;
}

// A date and time without a zone, taken as UTC. Only a capital T separates them, and without
// `fraction` a fractional part fails the final done().
std::optional<int64_t> naive(std::string_view s, bool fraction) {
  TextCursor c(s);
  int64_t days, ms;
  if (!read_date(c, days) || !c.take('T') || !read_time(c, fraction, ms) || !c.done()) {
    return std::nullopt;
  }
  return days * 86400000 + ms;
}

std::optional<int64_t> date_only(std::string_view s) {
  TextCursor c(s);
  int64_t days;
  if (!read_date(c, days) || !c.done()) return std::nullopt;
  return days * 86400000;
}

std::optional<int64_t> integer_ms(std::string_view s) {
  // from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits; an overflow is a failure here, not a saturated
  // value.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

int64_t parse_timestamp(ByteView value) {
  // Eight bytes are taken as a binary number before text is considered, so a text of eight
  // characters, such as "12345678", is not parsed as digits.
  if (value.size() == 8) return static_cast<int64_t>(read_be(value, 8));
  if (!is_valid_utf8(value)) return 0;
  const std::string_view text = trim_unicode_space(as_text(value));
  if (text.empty()) return 0;
  // All five parsers run before the loop starts, and the first success in this order wins. A bare
  // "2024" fails as a date for want of a dash and is read as 2024 ms.
  for (auto parsed : {rfc3339(text), naive(text, false), naive(text, true), date_only(text),
                      integer_ms(text)}) {
    if (parsed) return *parsed;
  }
  // Unreadable text gives the same result as the epoch itself; callers cannot tell the two apart.
  return 0;
}

// --- Trigrams and phonetic codes ---------------------------------------------------

std::vector<Bytes> trigrams(std::string_view text) {
  std::vector<Bytes> out;
  std::set<Bytes> seen;
  for (std::vector<std::string>& word : alphanumeric_words(unicode_lower(text))) {
    // Padding marks where words begin and end: "cat" gives "  c", " ca", "cat" and "at ". It also
    // lets a one-letter word make two trigrams.
    word.insert(word.begin(), 2, " ");
    word.push_back(" ");
    for (size_t i = 0; i + 3 <= word.size(); ++i) {
      // Three characters, not three bytes: a key with accented letters is longer than 3 bytes.
      Bytes t = to_bytes(word[i] + word[i + 1] + word[i + 2]);
      // Repeats are dropped and the order of first appearance is kept. The set stores a copy, so t
      // can still be moved afterwards.
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<Bytes> phonetic_tokens(PhoneticAlgorithm algorithm, ByteView value) {
  if (value.empty() || !is_valid_utf8(value)) return {};
  std::set<Bytes> codes;
  for (std::string_view word : whitespace_words(as_text(value))) {
    // Words without a letter, such as "123", make no code.
    if (!has_alphabetic(word)) continue;
    std::string code;
    switch (algorithm) {
      case PhoneticAlgorithm::Soundex: code = soundex(word); break;
      case PhoneticAlgorithm::Primary: code = metaphone_primary(word); break;
      case PhoneticAlgorithm::Alternate:
        // A word with no alternate code falls back to its primary one, so it can still be found
        // through this index.
        code = metaphone_alternate(word).value_or(metaphone_primary(word));
        break;
    }
    if (!code.empty()) codes.insert(to_bytes(code));
  }
  // Taken from the set, so the codes are unique and sorted, not in the order of the words.
  return {codes.begin(), codes.end()};
}

}  // namespace fenndb::engine
