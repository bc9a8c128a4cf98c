// Child entry, little-endian, no length or magic around it:
//
//   child := entry_type:u8 hash:H size:u64 created_at:i64 updated_at:i64
//            name_len:u16 name content_type_len:u16 content_type
//            virtual_time:u64 node_id:u64
//   flat directory content := child*
//
// A content type of length 0 is absent. Old writers ended the last child
// before its tail fields: a missing virtual_time or node_id reads as 0.
#include "engine/child_entry.h"

#include <fmt/format.h>

#include <limits>

#include "engine/binary_utils.h"

namespace fenndb::engine {

namespace {

// Writes and reads the child records that fill both B-tree leaves and flat directory contents.
// Nothing marks where a record starts, so a list can only be read from its front:
// decode_child_entry reports the bytes it used, and decode_dir_entries begins the next record
// there. The write order in append_child_entry and the read order in decode_child_entry must stay
// the same.
constexpr size_t kU16Max = std::numeric_limits<uint16_t>::max();

// A tail field when all its bytes are there, else 0 (and nothing consumed).
uint64_t read_optional_u64(ByteView bytes, size_t& pos) {
  auto v = read_u64_at(bytes, pos);
  return v ? *v : 0;
}

}  // namespace

size_t child_entry_size(const ChildEntry& e, size_t hash_len) {
  // 45 is the fixed part: 1 for the type, 24 for size and the two times, 4 for the two lengths, 16
  // for the tail fields. A 32-byte hash and the name "a.txt" without a content type make 82.
  return 45 + hash_len + e.name.size() + (e.content_type ? e.content_type->size() : 0);
}

EngineResult<void> append_child_entry(Bytes& out, const ChildEntry& e, size_t hash_len) {
  // Both length limits are tested before anything is appended, so a failure leaves out as it was.
  if (e.name.size() > kU16Max) {
    return EngineError::invalid_input(
        fmt::format("Name too long: {} bytes exceeds u16 max (65535)", e.name.size()));
  }
  const size_t c = e.content_type ? e.content_type->size() : 0;
  if (c > kU16Max) {
    return EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", c));
  }
  out.reserve(out.size() + child_entry_size(e, hash_len));
  out.push_back(e.entry_type);
  // Written without a length, while the reader takes hash_len bytes: a hash of another length
  // would shift every field after it.
  append(out, e.hash);
  put_le<uint64_t>(out, e.size);
  put_le<int64_t>(out, e.created_at);
  put_le<int64_t>(out, e.updated_at);
  put_le<uint16_t>(out, static_cast<uint16_t>(e.name.size()));
  append(out, as_bytes(e.name));
  put_le<uint16_t>(out, static_cast<uint16_t>(c));
  if (e.content_type) append(out, as_bytes(*e.content_type));
  put_le<uint64_t>(out, e.virtual_time);
  put_le<uint64_t>(out, e.node_id);
  return {};
}

EngineResult<Bytes> encode_child_entry(const ChildEntry& e, size_t hash_len) {
  Bytes out;
  FENNDB_TRY(append_child_entry(out, e, hash_len));
  return out;
}

EngineResult<Bytes> encode_dir_entries(std::span<const ChildEntry> entries, size_t hash_len) {
  size_t total = 0;
  // With the total reserved up front, the reserve in each append finds its room already there.
  for (const ChildEntry& e : entries) total += child_entry_size(e, hash_len);
  Bytes out;
  out.reserve(total);
  for (const ChildEntry& e : entries) FENNDB_TRY(append_child_entry(out, e, hash_len));
  return out;
}

EngineResult<DecodedChild> decode_child_entry(ByteView bytes, size_t hash_len, uint8_t version) {
  if (version != 0) return EngineError::invalid_entry_version(version);
  // The hash is copied through plain iterators, so its bytes must be known to exist here.
  if (bytes.size() < hash_len + 1) return EngineError::unexpected_eof();
  DecodedChild d;
  ChildEntry& e = d.entry;
  e.entry_type = bytes[0];
  e.hash.assign(bytes.begin() + 1, bytes.begin() + 1 + hash_len);
  size_t pos = 1 + hash_len;
  e.size = FENNDB_TRY(read_u64_at(bytes, pos));
  e.created_at = FENNDB_TRY(read_i64_at(bytes, pos));
  e.updated_at = FENNDB_TRY(read_i64_at(bytes, pos));
  const uint16_t n = FENNDB_TRY(read_u16_at(bytes, pos));
  e.name = FENNDB_TRY(read_utf8_at(bytes, pos, n));
  const uint16_t c = FENNDB_TRY(read_u16_at(bytes, pos));
  // Length 0 leaves the field unset, so a content type that was present but empty comes back as
  // absent.
  if (c != 0) e.content_type = FENNDB_TRY(read_utf8_at(bytes, pos, c));
  // Leaving out the tail works only for the last child: with another one behind it, these reads
  // would take that child's first 16 bytes.
  e.virtual_time = read_optional_u64(bytes, pos);
  e.node_id = read_optional_u64(bytes, pos);
  d.used = pos;
  return d;
}

EngineResult<std::vector<ChildEntry>> decode_dir_entries(ByteView content, size_t hash_len,
                                                         uint8_t version) {
  if (version != 0) return EngineError::invalid_entry_version(version);
  std::vector<ChildEntry> out;
  size_t pos = 0;
  while (pos < content.size()) {
    DecodedChild d = FENNDB_TRY(decode_child_entry(content.subspan(pos), hash_len, version));
    out.push_back(std::move(d.entry));
    // A decoded child uses at least hash_len + 29 bytes, so the loop always moves on. One that
    // fails to decode fails the whole list; empty content gives an empty one.
    pos += d.used;
  }
  return out;
}

}  // namespace fenndb::engine
