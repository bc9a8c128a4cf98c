// Value converters: how a field index turns a value into index keys
// (`expand`) and each key into a position, normally in [0, 1]
// (`normalize`). Index files and value tables store a converter's encoded
// form, so the tags and layouts are frozen:
//
//   tag  kind       layout after the tag (little-endian)
//    1   hash       -
//    2   u8         min:u8  max:u8
//    3   u16        min:u16 max:u16
//    4   u32        min:u32 max:u32
//    5   u64        min:u64 max:u64
//    6   i64        min:i64 max:i64
//    7   f64        min:f64 max:f64 (IEEE 754 bits)
//    8   string     max_length:u32 (low 32 bits; 0 reads as 1024)
//    9   timestamp  min:i64 max:i64 (ms since 1970 UTC)
//   11   trigram    -
//   12   phonetic   algorithm:u8 (0 Soundex, 1 primary, 2 alternate)
//   (10 is not assigned; further bytes are ignored.)
//
// "string" with max 0 encodes as 08 00 04 00 00.
//
// Thread safety: a Converter is an immutable value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_config.h"
#include "platform/bytes.h"

namespace fenndb::engine {

enum class ConverterKind : uint8_t {
  Hash = 1,
  U8 = 2,
  U16 = 3,
  U32 = 4,
  U64 = 5,
  I64 = 6,
  F64 = 7,
  String = 8,
  Timestamp = 9,
  Trigram = 11,
  Phonetic = 12,
};

enum class PhoneticAlgorithm : uint8_t { Soundex = 0, Primary = 1, Alternate = 2 };

class Converter {
 public:
  static Converter hash() { return Converter(ConverterKind::Hash); }
  static Converter unsigned_int(ConverterKind kind, uint64_t min, uint64_t max);  // U8..U64
  static Converter i64(int64_t min, int64_t max);
  static Converter f64(double min, double max);
  static Converter string(uint64_t max_length);  // 0 gives 1024
  static Converter timestamp(int64_t min, int64_t max);
  static Converter trigram() { return Converter(ConverterKind::Trigram); }
  static Converter phonetic(PhoneticAlgorithm algorithm);

  double normalize(ByteView value) const;
  bool is_order_preserving() const;
  std::string_view kind_name() const;
  Bytes to_bytes() const;
  uint8_t kind_tag() const { return static_cast<uint8_t>(kind_); }
  // The index's name part: kind_name, except "soundex", "dmetaphone" or
  // "dmetaphone_alt" for the phonetic kind.
  std::string_view type_name() const;
  std::vector<Bytes> expand(ByteView value) const;
  uint64_t size_hint() const;

  ConverterKind kind() const { return kind_; }
  bool operator==(const Converter&) const = default;

 private:
  explicit Converter(ConverterKind kind) : kind_(kind) {}

  ConverterKind kind_;
  // Integer bounds: unsigned kinds in umin/umax, i64 and timestamp in
  // imin/imax; f64 in fmin/fmax; string's max_length in umax.
  uint64_t umin_ = 0, umax_ = 0;
  int64_t imin_ = 0, imax_ = 0;
  double fmin_ = 0, fmax_ = 0;
  PhoneticAlgorithm algorithm_ = PhoneticAlgorithm::Soundex;
};

// CorruptEntry at offset 0 "Unknown converter type: '{}'" for a type text
// that names no kind (compared exactly).
EngineResult<Converter> converter_for_definition(const IndexDefinition& definition);

// CorruptEntry at offset 0: "Converter data is empty", "{Kind}Converter
// data too short", "Phonetic converter missing algorithm byte", "Unknown
// phonetic algorithm: {}", "Unknown converter type tag: 0x{:02X}".
EngineResult<Converter> decode_converter(ByteView data);

// Milliseconds since 1970 UTC: 8 bytes big-endian signed; or text (trimmed)
// as RFC 3339 with offset, %Y-%m-%dT%H:%M:%S, the same with a fraction,
// %Y-%m-%d, or a signed decimal integer of ms. Anything else gives 0.
int64_t parse_timestamp(ByteView value);

// Distinct trigrams of the lower-cased words of `text`, in order of first
// appearance; each word padded as "  word ".
std::vector<Bytes> trigrams(std::string_view text);

// Sorted, distinct, non-empty codes of the whitespace-separated words that
// hold a letter.
std::vector<Bytes> phonetic_tokens(PhoneticAlgorithm algorithm, ByteView value);

}  // namespace fenndb::engine
