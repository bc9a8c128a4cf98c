// DeletionRecord, little-endian, no magic and no version of its own (the
// entry's version byte is 0):
//
//   record := path_len:u16 path deleted_at:i64 reason_len:u16 reason
//
// Texts are UTF-8; reason_len 0 means no reason. Trailing bytes are ignored.
//
// Example: /a deleted at 1000, no reason:
//   02 00 | 2F 61 | E8 03 00 00 00 00 00 00 | 00 00
#include "engine/deletion_record.h"

#include <fmt/format.h>

#include <limits>

#include "engine/binary_utils.h"
#include "engine/file_header.h"
#include "engine/path_utils.h"

namespace fenndb::engine {

namespace {

constexpr size_t kU16Max = std::numeric_limits<uint16_t>::max();

EngineResult<void> check_u16_length(const char* what, size_t len) {
  if (len > kU16Max)
    return EngineError::invalid_input(
        fmt::format("{} too long: {} bytes exceeds u16 max (65535)", what, len));
  return {};
}

}  // namespace

DeletionRecord new_deletion_record(std::string path, std::optional<std::string> reason) {
  return DeletionRecord{std::move(path), unix_millis_now(), std::move(reason)};
}

EngineResult<Bytes> encode_deletion_record(const DeletionRecord& record) {
  const size_t p = record.path.size();
  const size_t r = record.reason ? record.reason->size() : 0;
  FENNDB_TRY(check_u16_length("Path", p));
  FENNDB_TRY(check_u16_length("Reason", r));
  Bytes out;
  out.reserve(12 + p + r);
  put_le<uint16_t>(out, static_cast<uint16_t>(p));
  append(out, as_bytes(record.path));
  put_le<int64_t>(out, record.deleted_at);
  put_le<uint16_t>(out, static_cast<uint16_t>(r));
  if (record.reason) append(out, as_bytes(*record.reason));
  return out;
}

EngineResult<DeletionRecord> decode_deletion_record(ByteView bytes, uint8_t version) {
  if (version != kDeletionRecordVersion) return EngineError::invalid_entry_version(version);
  DeletionRecord d;
  size_t pos = 0;
  const uint16_t p = FENNDB_TRY(read_u16_at(bytes, pos));
  d.path = FENNDB_TRY(read_utf8_at(bytes, pos, p));
  d.deleted_at = FENNDB_TRY(read_i64_at(bytes, pos));
  const uint16_t r = FENNDB_TRY(read_u16_at(bytes, pos));
  if (r != 0) d.reason = FENNDB_TRY(read_utf8_at(bytes, pos, r));
  return d;
}

uint8_t deletion_entry_flags(std::string_view path) {
  return is_system_path(path) ? kDeletionSystemPathFlags : 0;
}

}  // namespace fenndb::engine
