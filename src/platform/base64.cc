// Encoding: a table of character pairs, twelve bits per lookup; with AVX2,
// runs of 24 bytes through vector code first.
//
// Decoding: four table lookups per group of four characters, each table
// holding the character's six bits already shifted into place and a bit
// above the 24 data bits for a character outside the alphabet. The bad bits
// of all full groups are gathered and checked once, so the loop has no
// branch per character; the last group, the only one that may hold padding,
// takes the exact checks. Where the processor has AVX2, runs of 32
// characters go through vector code first (nibble tables tell the alphabet
// from the rest, a third table maps each class to its offset, two
// multiply-adds pack the bits), which refuses the same characters.
#include "platform/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FENNDB_BASE64_AVX2 1
#endif

namespace fenndb {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 1u << 24;

constexpr int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::array<uint32_t, 256> shifted_table(int shift) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const int v = value_of(static_cast<char>(c));
    t[static_cast<size_t>(c)] = v < 0 ? kBad : static_cast<uint32_t>(v) << shift;
  }
  return t;
}

constexpr auto kD0 = shifted_table(18);
constexpr auto kD1 = shifted_table(12);
constexpr auto kD2 = shifted_table(6);
constexpr auto kD3 = shifted_table(0);

inline uint32_t group(const unsigned char* p) { return kD0[p[0]] | kD1[p[1]] | kD2[p[2]] | kD3[p[3]]; }

inline void put3(uint8_t* out, uint32_t n) {
  out[0] = static_cast<uint8_t>(n >> 16);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n);
}

// The last group: "xx==" or "xxx=" with the unused bits zero, or four
// alphabet characters.
bool decode_last(const unsigned char* p, uint8_t* out) {
  const size_t pad = p[3] != '=' ? 0 : p[2] == '=' ? 2 : 1;
  const uint32_t v0 = kD3[p[0]], v1 = kD3[p[1]];
  const uint32_t v2 = pad == 2 ? 0 : kD3[p[2]];
  const uint32_t v3 = pad >= 1 ? 0 : kD3[p[3]];
  if ((v0 | v1 | v2 | v3) & kBad) return false;
  if (pad == 2 && (v1 & 0x0F)) return false;
  if (pad == 1 && (v2 & 0x03)) return false;
  const uint32_t n = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
  out[0] = static_cast<uint8_t>(n >> 16);
  if (pad < 2) out[1] = static_cast<uint8_t>(n >> 8);
  if (pad < 1) out[2] = static_cast<uint8_t>(n);
  return true;
}

// Encoding: each twelve bits of input are two characters, looked up
// together in one 8 KiB table.
constexpr std::array<std::array<char, 2>, 4096> pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}

constexpr auto kPairs = pair_table();

inline void put_pair(char* out, uint32_t twelve_bits) { std::memcpy(out, kPairs[twelve_bits].data(), 2); }

inline uint64_t load_be64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

#ifdef FENNDB_BASE64_AVX2
// Decodes 32 characters at a time while at least 44 more come before the
// last group (each store writes 32 bytes, 24 of them data). Returns false
// at a character outside the alphabet; advances `p` and `out` past what it
// decoded.
__attribute__((target("avx2"))) bool decode_runs_avx2(const unsigned char*& p, const unsigned char* last,
                                                      uint8_t*& out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack_shuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  for (; p + 44 <= last; p += 32, out += 24) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(s, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return false;
    const __m256i eq_2f = _mm256_cmpeq_epi8(s, mask_2f);
    s = _mm256_add_epi8(s, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
    // 00dddddd 00cccccc 00bbbbbb 00aaaaaa -> the three bytes of each group.
    const __m256i pairs = _mm256_maddubs_epi16(s, _mm256_set1_epi32(0x01400140));
    __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    groups = _mm256_shuffle_epi8(groups, pack_shuffle);
    groups = _mm256_permutevar8x32_epi32(groups, pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), groups);
  }
  return true;
}

// Encodes 24 bytes into 32 characters at a time while 28 bytes remain (the
// upper load reads four past the group). Each lane's shuffle gives every
// group of three bytes a word "b a c b", from which a multiply-high and a
// multiply-low move the four six-bit fields into their own bytes; the
// fields then take the offset of their range of the alphabet.
__attribute__((target("avx2"))) void encode_runs_avx2(const uint8_t*& p, const uint8_t* end, char*& out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5,
                                          4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets by class: 0 for 26..51, 1..10 for 52..61, 11 for "+", 12 for
  // "/", 13 for 0..25.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  for (; end - p >= 28; p += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i f02 =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i f13 =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i fields = _mm256_or_si256(f02, f13);
    const __m256i below_26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
    const __m256i cls = _mm256_or_si256(_mm256_subs_epu8(fields, _mm256_set1_epi8(51)),
                                        _mm256_and_si256(below_26, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

void encode_base64_to(ByteView data, char* out) {
  const uint8_t* p = data.data();
  const uint8_t* const end = p + data.size();
#ifdef FENNDB_BASE64_AVX2
  if (have_avx2()) encode_runs_avx2(p, end, out);
#endif
  // Six bytes per step from one eight-byte load, while eight remain.
  for (; end - p >= 8; p += 6, out += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = load_be64(v) >> 16;
    put_pair(out, static_cast<uint32_t>(v >> 36));
    put_pair(out + 2, static_cast<uint32_t>(v >> 24) & 0xFFF);
    put_pair(out + 4, static_cast<uint32_t>(v >> 12) & 0xFFF);
    put_pair(out + 6, static_cast<uint32_t>(v) & 0xFFF);
  }
  for (; end - p >= 3; p += 3, out += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    put_pair(out, v >> 12);
    put_pair(out + 2, v & 0xFFF);
  }
  if (end - p == 1) {
    const uint32_t v = uint32_t{p[0]} << 16;
    put_pair(out, v >> 12);
    out[2] = '=';
    out[3] = '=';
  } else if (end - p == 2) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
    put_pair(out, v >> 12);
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::string encode_base64(ByteView data) {
  std::string out(base64_encoded_size(data.size()), '\0');
  encode_base64_to(data, out.data());
  return out;
}

size_t base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0 || text.empty()) return 0;
  const size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

bool decode_base64_strict_to(std::string_view text, uint8_t* out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* last = p + text.size() - 4;
#ifdef FENNDB_BASE64_AVX2
  if (have_avx2() && !decode_runs_avx2(p, last, out)) return false;
#endif
  uint32_t bad = 0;
  for (; p + 8 <= last; p += 8, out += 6) {
    const uint32_t a = group(p), b = group(p + 4);
    bad |= a | b;
    put3(out, a);
    put3(out + 3, b);
  }
  for (; p < last; p += 4, out += 3) {
    const uint32_t a = group(p);
    bad |= a;
    put3(out, a);
  }
  if (bad & kBad) return false;
  return decode_last(p, out);
}

std::optional<Bytes> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(base64_decoded_size(text));
  if (!decode_base64_strict_to(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace fenndb
