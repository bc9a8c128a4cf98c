// FileRecord, little-endian:
//
//   v1 := path_len:u16 path content_type_len:u16 content_type
//         size:u64 created_at:i64 updated_at:i64 content_hash:H
//         metadata_len:u32 metadata chunk_count:u32 chunk_hash:H{chunk_count}
//   v0 := v1 without content_hash
//
// Texts are UTF-8; a content type of length 0 is absent. A record is exactly
// its fields: trailing bytes are an error.
#include "engine/file_record.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "engine/binary_utils.h"

namespace fenndb::engine {

namespace {

constexpr uint64_t kU16Max = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Reads the count and then that many hashes, moving the caller's pos past both. The first short
// read ends the loop with its error, and the hashes gathered so far are dropped.
EngineResult<std::vector<Bytes>> read_chunk_hashes(ByteView bytes, size_t& pos, size_t hash_len) {
  const uint32_t count = FENNDB_TRY(read_u32_at(bytes, pos));
  std::vector<Bytes> hashes;
  // The count is untrusted: reserve only what the remaining bytes can hold.
  const size_t fit = hash_len == 0 ? 0 : (bytes.size() - pos) / hash_len;
  // With 70 bytes left and 32-byte hashes, fit is 2, so a count of a million reserves two slots
  // and the third read fails.
  hashes.reserve(std::min<size_t>(count, fit));
  for (uint32_t i = 0; i < count; ++i)
    hashes.push_back(FENNDB_TRY(read_bytes_at(bytes, pos, hash_len)));
  return hashes;
}

// Wall-clock time, because the result is stored and has to mean the same after a restart. It can
// go backwards when the system clock is set back.
int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

EngineResult<Bytes> encode_file_record(const FileRecord& record, size_t hash_len) {
  // The lengths stay size_t until they are checked, because the casts further down would wrap
  // silently: a 65536-byte path would be written with length 0 and its bytes read back as the
  // fields that follow.
  const size_t p = record.path.size();
  const size_t c = record.content_type ? record.content_type->size() : 0;
  const size_t m = record.metadata.size();
  const size_t k = record.chunk_hashes.size();
  if (p > kU16Max)
    return EngineError::invalid_input(
        fmt::format("Path too long: {} bytes exceeds u16 max (65535)", p));
  if (c > kU16Max) {
    return EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", c));
  }
  if (m > kU32Max)
    return EngineError::invalid_input(
        fmt::format("Metadata too large: {} bytes exceeds u32 max", m));
  if (k > kU32Max)
    return EngineError::invalid_input(fmt::format("Too many chunk hashes: {} exceeds u32 max", k));
  // A record decoded from version 0 has an empty hash and is refused here. ensure_content_hash
  // fills it in first on the paths that write records.
  if (record.content_hash.size() != hash_len) {
    return EngineError::invalid_input(
        fmt::format("Content hash length {} does not match expected hash length {}",
                    record.content_hash.size(), hash_len));
  }

  size_t chunk_bytes = 0;
  for (const Bytes& h : record.chunk_hashes) chunk_bytes += h.size();
  Bytes out;
  // The fixed fields take 36 bytes: 2 + 2 for the text lengths, 8 + 8 + 8 for the size and times,
  // 4 + 4 for the metadata length and chunk count. With 32-byte hashes, a 10-byte path, no type,
  // no metadata and one chunk, the record is 36 + 32 + 10 + 32 = 110 bytes.
  out.reserve(36 + hash_len + p + c + m + chunk_bytes);
  put_le<uint16_t>(out, static_cast<uint16_t>(p));
  append(out, as_bytes(record.path));
  put_le<uint16_t>(out, static_cast<uint16_t>(c));
  if (record.content_type) append(out, as_bytes(*record.content_type));
  put_le<uint64_t>(out, record.size);
  put_le<int64_t>(out, record.created_at);
  put_le<int64_t>(out, record.updated_at);
  append(out, record.content_hash);
  put_le<uint32_t>(out, static_cast<uint32_t>(m));
  append(out, record.metadata);
  put_le<uint32_t>(out, static_cast<uint32_t>(k));
  for (const Bytes& h : record.chunk_hashes) append(out, h);
  return out;
}

EngineResult<FileRecord> decode_file_record(ByteView bytes, size_t hash_len, uint8_t version) {
  if (version != kFileRecordV0 && version != kFileRecordV1)
    return EngineError::invalid_entry_version(version);
  FileRecord r;
  size_t pos = 0;
  const uint16_t p = FENNDB_TRY(read_u16_at(bytes, pos));
  r.path = FENNDB_TRY(read_utf8_at(bytes, pos, p));
  const uint16_t c = FENNDB_TRY(read_u16_at(bytes, pos));
  // A zero length leaves the type absent, so a record encoded with an empty type does not compare
  // equal after decoding.
  if (c != 0) r.content_type = FENNDB_TRY(read_utf8_at(bytes, pos, c));
  r.size = FENNDB_TRY(read_u64_at(bytes, pos));
  r.created_at = FENNDB_TRY(read_i64_at(bytes, pos));
  r.updated_at = FENNDB_TRY(read_i64_at(bytes, pos));
  // Version 0 has no hash at this place. Reading one anyway would swallow the metadata length and
  // shift each later field.
  if (version == kFileRecordV1) r.content_hash = FENNDB_TRY(read_bytes_at(bytes, pos, hash_len));
  const uint32_t m = FENNDB_TRY(read_u32_at(bytes, pos));
  r.metadata = FENNDB_TRY(read_bytes_at(bytes, pos, m));
  r.chunk_hashes = FENNDB_TRY(read_chunk_hashes(bytes, pos, hash_len));
  if (pos != bytes.size()) {
    return EngineError::invalid_input(fmt::format("Invalid FileRecord v{} trailing bytes: {} bytes",
                                                  version, bytes.size() - pos));
  }
  return r;
}

FileRecord new_file_record(std::string path, std::optional<std::string> content_type,
                           std::vector<Bytes> chunk_hashes, uint64_t size) {
  FileRecord r;
  r.path = std::move(path);
  r.content_type = std::move(content_type);
  r.size = size;
  // One clock reading serves both fields, so a new record's times are exactly equal.
  r.created_at = r.updated_at = now_millis();
  r.chunk_hashes = std::move(chunk_hashes);
  return r;
}

}  // namespace fenndb::engine
