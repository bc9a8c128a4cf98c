/*
 * Builds, encodes and decodes the table, and maps a scalar to a bucket index. encode_nvt and
 * decode_nvt mirror each other field by field, so a layout change in one needs the same change in
 * the other. The decoder checks the length before each section, because later offsets depend on
 * the converter length it has just read.
 */
#include "engine/nvt.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace fenndb::engine {
namespace {

EngineError corrupt(std::string reason) { return EngineError::corrupt_entry(0, std::move(reason)); }

}  // namespace

Nvt new_empty_buckets(const Converter& converter, uint32_t bucket_count) {
  return Nvt{1, copy_converter(converter), std::vector<NvtBucket>(bucket_count)};
}

Converter copy_converter(const Converter& converter) {
  auto copy = decode_converter(converter.to_bytes());
  return copy.ok() ? *copy : converter;  // cannot fail: every encoding decodes
}

uint64_t bucket_for(double scalar, uint64_t bucket_count) {
  // With 1024 buckets, 0.5 gives 512, while 1.0 gives 1024, which the final clamp lowers to 1023.
  const double f = std::floor(scalar * static_cast<double>(bucket_count));
  uint64_t b = 0;
  // Casting a double of 2^64 or more to uint64_t is undefined, so it is caught first. NaN fails
  // both comparisons and leaves b at 0.
  if (f >= 18446744073709551616.0) {
    b = std::numeric_limits<uint64_t>::max();
  } else if (f > 0.0) {
    b = static_cast<uint64_t>(f);
  }
  const uint64_t last = bucket_count == 0 ? 0 : bucket_count - 1;
  return b < last ? b : last;
}

Bytes encode_nvt(const Nvt& table) {
  const Bytes conv = table.converter.to_bytes();
  Bytes out;
  out.reserve(9 + conv.size() + 12 * table.buckets.size());
  out.push_back(table.version);
  put_le(out, static_cast<uint32_t>(conv.size()));
  append(out, conv);
  put_le(out, static_cast<uint32_t>(table.buckets.size()));
  for (const NvtBucket& b : table.buckets) {
    put_le(out, b.start);
    put_le(out, b.count);
  }
  return out;
}

EngineResult<Nvt> decode_nvt(ByteView data) {
  if (data.empty()) return corrupt("NVT data is empty");
  if (data[0] != 1) return EngineError::invalid_entry_version(data[0]);
  if (data.size() <= 4) return corrupt("NVT data too short for header");
  const uint64_t c = load_le<uint32_t>(&data[1]);
  if (data.size() < c + 5) return corrupt("NVT data too short for converter section");
  Converter converter = FENNDB_TRY(decode_converter(data.subspan(5, c)));
  if (data.size() < c + 9) return corrupt("NVT data too short for bucket count");
  const uint64_t n = load_le<uint32_t>(&data[5 + c]);
  // In 64 bits 12 * n cannot wrap for a u32 count. With c = 10 and n = 2 this is 43 bytes.
  const uint64_t need = c + 9 + 12 * n;
  if (data.size() < need) {
    return corrupt(fmt::format("NVT data too short: expected {} bytes for {} buckets, got {}",
                               need, n, data.size()));
  }
  std::vector<NvtBucket> buckets(n);
  const uint8_t* p = &data[9 + c];
  for (NvtBucket& b : buckets) {
    b.start = load_le<uint64_t>(p);
    b.count = load_le<uint32_t>(p + 8);
    p += 12;
  }
  return Nvt{1, std::move(converter), std::move(buckets)};
}

}  // namespace fenndb::engine
