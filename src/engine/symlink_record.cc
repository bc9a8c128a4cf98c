// SymlinkRecord, entry version 0, little-endian:
//
//   u16 P | path (P bytes, UTF-8) | u16 T | target (T bytes, UTF-8)
//   | i64 created_at | i64 updated_at | (anything further is ignored)
#include "engine/symlink_record.h"

#include "engine/binary_utils.h"
#include "engine/entry_keys.h"
#include "engine/path_utils.h"

namespace fenndb::engine {
namespace {

// Serves the UTF-8 failures as well as the short ones; the offset is 0 for both, so only the text
// tells them apart.
EngineError too_short(const char* what) { return EngineError::corrupt_entry(0, what); }

}  // namespace

EngineResult<SymlinkRecord> decode_symlink_record(ByteView value, uint8_t version) {
  if (version != 0) return EngineError::invalid_entry_version(version);
  // Room for the two length fields alone; without it the first load could read past the end.
  if (value.size() < 4) return too_short("SymlinkRecord data too short");
  const size_t path_len = load_le<uint16_t>(value.data());
  // The 4 covers both length fields, so the target length at 2 + path_len lies inside the value.
  if (value.size() < path_len + 4) return too_short("SymlinkRecord data too short for path");
  ByteView path = value.subspan(2, path_len);
  if (!is_valid_utf8(path)) return too_short("Invalid UTF-8 in symlink path");
  const size_t target_len = load_le<uint16_t>(value.data() + 2 + path_len);
  // 20 is two length fields (4) and two timestamps (16). A 3-byte path and a 5-byte target need 28
  // bytes, with the times starting at byte 12.
  if (value.size() < path_len + target_len + 20) {
    return too_short("SymlinkRecord data too short for target + timestamps");
  }
  ByteView target = value.subspan(4 + path_len, target_len);
  if (!is_valid_utf8(target)) return too_short("Invalid UTF-8 in symlink target");
  const uint8_t* times = value.data() + 4 + path_len + target_len;
  return SymlinkRecord{std::string(as_text(path)), std::string(as_text(target)),
                       static_cast<int64_t>(load_le<uint64_t>(times)),
                       static_cast<int64_t>(load_le<uint64_t>(times + 8))};
}

EngineResult<std::optional<SymlinkRecord>> get_symlink(StorageEngine& engine,
                                                       std::string_view path) {
  const Hash32 key = FENNDB_TRY(symlink_key(normalize_path(path), engine.hash_algorithm()));
  std::optional<StoredEntry> e = FENNDB_TRY(engine.get_entry(key));
  // A missing entry is a success without a record, distinct from a failed read.
  if (!e) return std::nullopt;
  return std::optional<SymlinkRecord>(
      FENNDB_TRY(decode_symlink_record(e->value, e->header.entry_version)));
}

}  // namespace fenndb::engine
