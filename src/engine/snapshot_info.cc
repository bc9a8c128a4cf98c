// SnapshotInfo, little-endian, no padding:
//
//   record := name_len:u16 name root_hash:H timestamp:i64
//             metadata_len:u32 metadata_json
//
// The name is UTF-8; metadata_json is a compact JSON object whose values are
// all texts, written in key order (metadata_len 0 reads as an empty map).
// Bytes after the metadata are ignored.
//
// Example: "nightly" at 1000 with {"type":"manual"}, H = 32:
//   07 00 | "nightly" | root hash (32) | E8 03 00 00 00 00 00 00 |
//   11 00 00 00 | {"type":"manual"}
#include "engine/snapshot_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/binary_utils.h"
#include "engine/json_document.h"

namespace fenndb::engine {

namespace {

constexpr uint16_t kBlake3 = 1;
constexpr size_t kU16Max = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The offset is fixed at 0 because the decoder is handed just the value bytes and has no position
// in the log to report.
EngineError corrupt(std::string reason) { return EngineError::corrupt_entry(0, std::move(reason)); }

// An empty map gives "{}", so a record written here has a metadata_len of at least 2; the length 0
// is something only the reader accepts.
EngineResult<std::string> metadata_json(const std::map<std::string, std::string>& metadata) {
  DocumentJson object = DocumentJson::object();
  for (const auto& [key, value] : metadata) object[key] = value;
  auto text = compact_json_text(object);
  if (!text.ok())
    return EngineError::invalid_input("Snapshot metadata failed to serialize: " + text.error());
  return std::move(*text);
}

// Errors are plain texts so that the decoder can put its own prefix before them. The result is all
// or nothing: {"type":1} fails with the key in the message, even if the other members are texts.
// Empty input is answered before the parser runs, because an empty text is not valid JSON.
Result<std::map<std::string, std::string>, std::string> metadata_from(ByteView json) {
  std::map<std::string, std::string> out;
  if (json.empty()) return out;
  auto value = parse_json_text(json);
  if (!value.ok()) return unexpected(value.error());
  if (!value->is_object()) return unexpected(std::string("expected a JSON object of texts"));
  for (auto& [key, member] : value->get_ref<DocumentJson::object_t&>()) {
    if (!member.is_string()) return unexpected(fmt::format("value of \"{}\" is not a text", key));
    out.emplace(key, std::move(member.get_ref<std::string&>()));
  }
  return out;
}

// `need` counts from the start of the record, not from the field about to be read, so callers pass
// running totals.
bool has_room(ByteView bytes, size_t need) { return bytes.size() >= need; }

}  // namespace

// The prefix keeps the key apart from a hash of the bare name. The name is not checked here: one
// that encode_snapshot_info would refuse still gets a key.
EngineResult<Hash32> snapshot_key(std::string_view name, uint16_t hash_algorithm) {
  if (hash_algorithm != kBlake3) return EngineError::invalid_hash_algorithm(hash_algorithm);
  return blake3({as_bytes("snap:"), as_bytes(name)});
}

EngineResult<Bytes> encode_snapshot_info(const SnapshotInfo& info, size_t hash_len) {
  const size_t n = info.name.size();
  // The limit is on bytes, not characters: 30000 characters of three bytes each are 90000 bytes
  // and are refused. Without this test the cast below would wrap, and a length of 65536 would be
  // stored as 0.
  if (n > kU16Max) {
    return EngineError::invalid_input(
        fmt::format("Snapshot name too long: {} bytes exceeds u16 max (65535)", n));
  }
  if (auto fault = check_utf8(as_bytes(info.name)))
    return EngineError::invalid_input("Snapshot name is not valid UTF-8: " + fault->describe());
  const std::string meta = FENNDB_TRY(metadata_json(info.metadata));
  if (meta.size() > kU32Max) {
    return EngineError::invalid_input(
        fmt::format("Snapshot metadata too large: {} bytes exceeds u32 max", meta.size()));
  }
  Bytes out;
  // 14 is the fixed part: 2 for the name length, 8 for the timestamp, 4 for the metadata length.
  // The "nightly" example takes 14 + 7 + 32 + 17 = 70 bytes.
  out.reserve(14 + n + hash_len + meta.size());
  put_le<uint16_t>(out, static_cast<uint16_t>(n));
  append(out, as_bytes(info.name));
  // The field must fill exactly hash_len bytes, as the decoder finds the timestamp by that width.
  // With hash_len 32, a 20-byte hash gets 12 zeros and a 40-byte one loses its last 8, so such a
  // hash reads back changed.
  const size_t keep = std::min(hash_len, info.root_hash.size());
  out.insert(out.end(), info.root_hash.begin(), info.root_hash.begin() + keep);
  out.resize(out.size() + (hash_len - keep), 0);
  put_le<int64_t>(out, info.timestamp);
  put_le<uint32_t>(out, static_cast<uint32_t>(meta.size()));
  append(out, as_bytes(meta));
  return out;
}

// The record does not store H, so `hash_len` must be the one it was encoded with. Each size test
// comes before the loads that rely on it.
EngineResult<SnapshotInfo> decode_snapshot_info(ByteView bytes, size_t hash_len) {
  if (!has_room(bytes, 2)) return corrupt("SnapshotInfo data too short for name_length");
  const size_t n = load_le<uint16_t>(bytes.data());
  if (!has_room(bytes, 2 + n)) return corrupt("SnapshotInfo data too short for name");
  ByteView name = bytes.subspan(2, n);
  if (!is_valid_utf8(name)) return corrupt("Invalid UTF-8 in snapshot name");
  // Offset of the first metadata byte; for "nightly" with H = 32 it is 14 + 7 + 32 = 53.
  const size_t fixed_end = 14 + n + hash_len;
  if (!has_room(bytes, fixed_end))
    return corrupt("SnapshotInfo data too short for hash + timestamp + metadata_length");
  const uint8_t* p = bytes.data() + 2 + n;
  SnapshotInfo info;
  info.name = std::string(as_text(name));
  info.root_hash.assign(p, p + hash_len);
  info.timestamp = load_le<int64_t>(p + hash_len);
  const uint64_t m = load_le<uint32_t>(p + hash_len + 8);
  // The room test above makes the subtraction unable to wrap. In the 70-byte example 17 bytes
  // remain, so a stored length of 17 passes and 18 is refused.
  if (bytes.size() - fixed_end < m) return corrupt("SnapshotInfo data too short for metadata_json");
  // The span is cut to the stored length, so trailing bytes do not reach the JSON parser.
  auto metadata = metadata_from(bytes.subspan(fixed_end, m));
  if (!metadata.ok())
    return corrupt("Failed to deserialize snapshot metadata: " + metadata.error());
  info.metadata = std::move(*metadata);
  return info;
}

// An existing "type" stays as it is, even when its value is empty.
void set_default_snapshot_type(std::map<std::string, std::string>& metadata) {
  metadata.try_emplace(kSnapshotTypeKey, kSnapshotTypeManual);
}

// Rounding down instead of towards zero keeps times before 1970 on the right day: -1 gives
// 1969-12-31 23:59:59.999. Two calls with the same reason and millisecond give the same name.
std::string auto_snapshot_name(std::string_view reason, int64_t now_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(now_ms)};
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<milliseconds>(t - day));
  return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", reason,
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// With a last time of 100000 the next one is due at 160000, not at 159999. The order test comes
// first, so the subtraction cannot go negative or overflow; after the clock is set back, the
// answer stays false until it has passed the old time by the full interval.
bool auto_snapshot_due(int64_t last_ms, int64_t now_ms) {
  if (last_ms <= 0) return true;
  return now_ms >= last_ms && now_ms - last_ms >= kAutoSnapshotIntervalMs;
}

}  // namespace fenndb::engine
