// DeletionRecord, little-endian, no magic and no version of its own (the
// entry_version byte of its entry is the version):
//
//   record := path_len:u16 path deleted_at:i64 reason_len:u16 reason
//
// Texts are UTF-8; a reason of length 0 is absent.
#include "engine/deletion_record.h"

#include <fmt/format.h>

#include <limits>

#include "engine/binary_utils.h"

namespace fenndb::engine {
namespace {

constexpr size_t kU16Max = std::numeric_limits<uint16_t>::max();

EngineResult<void> check_text(const char* what, size_t size) {
  if (size <= kU16Max) return {};
  return EngineError::invalid_input(
      fmt::format("{} too long: {} bytes exceeds u16 max (65535)", what, size));
}

void put_text(Bytes& out, const std::string& text) {
  uint8_t len[2];
  store_le<uint16_t>(len, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), len, len + 2);
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

EngineResult<Bytes> encode_deletion_record(const DeletionRecord& r) {
  const std::string reason = r.reason.value_or("");
  FENNDB_TRY(check_text("Path", r.path.size()));
  FENNDB_TRY(check_text("Reason", reason.size()));
  Bytes out;
  out.reserve(12 + r.path.size() + reason.size());
  put_text(out, r.path);
  uint8_t at[8];
  store_le<int64_t>(at, r.deleted_at);
  out.insert(out.end(), at, at + 8);
  put_text(out, reason);
  return out;
}

EngineResult<DeletionRecord> decode_deletion_record(ByteView value, uint8_t entry_version) {
  if (entry_version != kDeletionRecordVersion) {
    return EngineError::invalid_entry_version(entry_version);
  }
  size_t pos = 0;
  DeletionRecord r;
  const uint16_t path_len = FENNDB_TRY(read_u16_at(value, pos));
  r.path = FENNDB_TRY(read_utf8_at(value, pos, path_len));
  r.deleted_at = FENNDB_TRY(read_i64_at(value, pos));
  const uint16_t reason_len = FENNDB_TRY(read_u16_at(value, pos));
  if (reason_len > 0) r.reason = FENNDB_TRY(read_utf8_at(value, pos, reason_len));
  return r;
}

}  // namespace fenndb::engine
