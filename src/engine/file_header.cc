// Header slot grammar (256 bytes, little-endian; H = hash length):
//
//   slot := "FENN" version:u8(=3) hash_algorithm:u16 sequence:u64
//           created_at:i64 updated_at:i64 kv_block_offset:u64
//           kv_block_length:u64 kv_block_version:u8 reserved:u64[2]
//           reserved:u8 head_hash:H entry_count:u64 expansion_in_progress:u8
//           reserved:u64[2] hot_tail_offset:u64 kv_block_stage:u8
//           resize_target:u8 file_kind:u8 base_version:H target_version:H
//           zero-fill to 252, crc32(bytes 0..251):u32
#include "engine/file_header.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "engine/checked_math.h"
#include "engine/format.h"

namespace fenndb::engine {
namespace {

// Offsets of the fields after the head hash are 65 + H + these.
constexpr size_t kHeadHashOffset = 65;
// With a 32-byte hash the part after the head hash starts at 97: entry count at 97, expansion flag
// at 105, hot tail at 122, file kind at 132, base version at 133 and target version at 165, ending
// at 197. Changing one of these offsets changes the stored format, and encode_file_header and
// decode_file_header both depend on them.
constexpr size_t kEntryCountAfterHash = 0;
constexpr size_t kExpansionAfterHash = 8;
constexpr size_t kReservedAfterHash = 9;
constexpr size_t kHotTailAfterHash = 25;
constexpr size_t kStageAfterHash = 33;
constexpr size_t kResizeAfterHash = 34;
constexpr size_t kFileKindAfterHash = 35;
constexpr size_t kBaseVersionAfterHash = 36;

// Copies at most `h` bytes of `hash` to `at`, never past the CRC field.
void put_hash(HeaderSlot& s, size_t at, const Bytes& hash, size_t h) {
  // Must come before the subtraction below, which is unsigned and would wrap for an offset past
  // the CRC field.
  if (at >= kHeaderCrcOffset) return;
  // A hash shorter than `h` leaves the rest of its field zero, as the slot starts zeroed. With
  // 64-byte hashes the target version would start at 229 and only 23 bytes would fit;
  // decode_file_header refuses such algorithms.
  size_t n = std::min({hash.size(), h, kHeaderCrcOffset - at});
  std::copy_n(hash.begin(), n, s.begin() + static_cast<std::ptrdiff_t>(at));
}

// Does no bounds check of its own: decode_file_header calls it only after checking that all three
// hashes end before the CRC.
Bytes take_hash(ByteView s, size_t at, size_t h) {
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(at),
               s.begin() + static_cast<std::ptrdiff_t>(at + h));
}

}  // namespace

// Wall-clock time, which can step backwards; read_file_header therefore chooses between slots by
// sequence and not by these times.
int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

FileHeader new_file_header(uint16_t hash_algorithm, int64_t now_ms) {
  size_t h = hash_length(hash_algorithm);
  FileHeader f;
  f.hash_algorithm = hash_algorithm;
  f.created_at = now_ms;
  f.updated_at = now_ms;
  // The three hashes get their full length as zeros, matching the field widths that
  // decode_file_header reads back. The sequence is left for init_file_header to set.
  f.head_hash.assign(h, 0);
  f.base_version.assign(h, 0);
  f.target_version.assign(h, 0);
  return f;
}

HeaderSlot encode_file_header(const FileHeader& f) {
  HeaderSlot s{};
  const size_t h = hash_length(f.hash_algorithm);
  uint8_t* p = s.data();
  std::copy_n(kFileMagic, 4, p);
  p[4] = f.version;
  store_le<uint16_t>(p + 5, f.hash_algorithm);
  store_le<uint64_t>(p + 7, f.sequence);
  store_le<int64_t>(p + 15, f.created_at);
  store_le<int64_t>(p + 23, f.updated_at);
  store_le<uint64_t>(p + 31, f.kv_block_offset);
  store_le<uint64_t>(p + 39, f.kv_block_length);
  p[47] = f.kv_block_version;
  store_le<uint64_t>(p + 48, f.reserved_48[0]);
  store_le<uint64_t>(p + 56, f.reserved_48[1]);
  p[64] = f.reserved_64;
  put_hash(s, kHeadHashOffset, f.head_hash, h);
  const size_t v = kHeadHashOffset + h;  // start of the part after the head hash
  store_le<uint64_t>(p + v + kEntryCountAfterHash, f.entry_count);
  p[v + kExpansionAfterHash] = f.expansion_in_progress ? 1 : 0;
  // The 16 bytes that the grammar lists as reserved here carry committed_through and, 8 bytes
  // further on, committed_sequence.
  store_le<int64_t>(p + v + kReservedAfterHash, f.committed_through);
  store_le<uint64_t>(p + v + kReservedAfterHash + 8, f.committed_sequence);
  store_le<uint64_t>(p + v + kHotTailAfterHash, f.hot_tail_offset);
  p[v + kStageAfterHash] = f.kv_block_stage;
  p[v + kResizeAfterHash] = f.resize_target;
  p[v + kFileKindAfterHash] = f.file_kind;
  put_hash(s, v + kBaseVersionAfterHash, f.base_version, h);
  put_hash(s, v + kBaseVersionAfterHash + h, f.target_version, h);
  // Has to be the last store, since the checksum covers every byte before it, zero fill included.
  store_le<uint32_t>(p + kHeaderCrcOffset, crc_of(p, kHeaderCrcOffset));
  return s;
}

EngineResult<FileHeader> decode_file_header(ByteView s) {
  if (s.size() < kHeaderSlotSize) return EngineError::unexpected_eof();
  const uint8_t* p = s.data();
  // Magic and version are checked before the CRC, so a zeroed slot reports a bad magic and a slot
  // of another version reports that version, not a checksum mismatch.
  if (!std::equal(kFileMagic, kFileMagic + 4, p)) return EngineError::invalid_magic();
  if (p[4] != kFileHeaderVersion) return EngineError::invalid_entry_version(p[4]);
  uint32_t stored = load_le<uint32_t>(p + kHeaderCrcOffset);
  uint32_t computed = crc_of(p, kHeaderCrcOffset);
  if (stored != computed) {
    return EngineError::corrupt_entry(
        0,
        fmt::format("file header CRC mismatch (stored {:08x}, computed {:08x})", stored, computed));
  }
  // The algorithm sets the hash length and with it the position of every later field, so it is
  // checked before any of them is read.
  uint16_t alg = load_le<uint16_t>(p + 5);
  if (!is_valid_hash_algorithm(alg)) return EngineError::invalid_hash_algorithm(alg);
  const size_t h = hash_length(alg);
  // The three hashes of a 64-byte algorithm run past the CRC: not representable.
  if (kHeadHashOffset + kBaseVersionAfterHash + 3 * h > kHeaderCrcOffset) {
    return EngineError::invalid_hash_algorithm(alg);
  }

  FileHeader f;
  f.version = p[4];
  f.hash_algorithm = alg;
  f.sequence = load_le<uint64_t>(p + 7);
  f.created_at = load_le<int64_t>(p + 15);
  f.updated_at = load_le<int64_t>(p + 23);
  f.kv_block_offset = load_le<uint64_t>(p + 31);
  f.kv_block_length = load_le<uint64_t>(p + 39);
  f.kv_block_version = p[47];
  f.reserved_48 = {load_le<uint64_t>(p + 48), load_le<uint64_t>(p + 56)};
  f.reserved_64 = p[64];
  f.head_hash = take_hash(s, kHeadHashOffset, h);
  const size_t v = kHeadHashOffset + h;
  f.entry_count = load_le<uint64_t>(p + v + kEntryCountAfterHash);
  f.expansion_in_progress = p[v + kExpansionAfterHash] != 0;
  f.committed_through = load_le<int64_t>(p + v + kReservedAfterHash);
  f.committed_sequence = load_le<uint64_t>(p + v + kReservedAfterHash + 8);
  f.hot_tail_offset = load_le<uint64_t>(p + v + kHotTailAfterHash);
  f.kv_block_stage = p[v + kStageAfterHash];
  f.resize_target = p[v + kResizeAfterHash];
  f.file_kind = p[v + kFileKindAfterHash];
  f.base_version = take_hash(s, v + kBaseVersionAfterHash, h);
  f.target_version = take_hash(s, v + kBaseVersionAfterHash + h, h);
  return f;
}

EngineResult<HeaderRead> read_file_header(File& file) {
  HeaderSlot slots[2];
  FENNDB_TRY_IO(file.read_exact_at(0, slots[0]));
  FENNDB_TRY_IO(file.read_exact_at(kHeaderSlotSize, slots[1]));
  auto s0 = decode_file_header(slots[0]);
  auto s1 = decode_file_header(slots[1]);
  // When neither slot decodes, the error of slot 0 is the one reported. A single bad slot is no
  // error, as after init_file_header, which leaves slot 1 zeroed.
  if (!s0.ok() && !s1.ok()) return std::move(s0).error();
  if (!s0.ok()) return HeaderRead{std::move(*s1), 1};
  if (!s1.ok()) return HeaderRead{std::move(*s0), 0};
  // The higher sequence is the later write; on a tie slot 0 wins. The slot number returned is what
  // write_file_header expects as active_slot.
  if (s1->sequence > s0->sequence) return HeaderRead{std::move(*s1), 1};
  return HeaderRead{std::move(*s0), 0};
}

EngineResult<void> init_file_header(File& file, FileHeader& h) {
  HeaderSlot zero{};
  // Zeroing slot 1 keeps an earlier header there, perhaps with a higher sequence, from being
  // chosen over the new one. The active slot afterwards is 0.
  FENNDB_TRY_IO(file.write_at(kHeaderSlotSize, zero));
  h.sequence = 1;
  FENNDB_TRY_IO(file.write_at(0, encode_file_header(h)));
  FENNDB_TRY_IO(file.sync_data());
  return {};
}

// Writes to the slot that is not active, so a write cut short spoils only that copy and the
// previous header still decodes. With slot 0 active at sequence 7, slot 1 receives sequence 8, and
// the caller must then pass 1 as active_slot; passing 0 again would overwrite the newest header.
EngineResult<void> write_file_header(File& file, FileHeader& h, int active_slot,
                                     HeaderPresync presync) {
  // The caller's header is changed before any write, so its sequence stays raised even when a
  // later step fails.
  h.sequence += 1;
  HeaderSlot bytes = encode_file_header(h);
  // Everything the new header points to must be durable before it.
  if (presync == HeaderPresync::kSync) FENNDB_TRY_IO(file.sync_data());
  uint64_t at = active_slot == 0 ? kHeaderSlotSize : 0;
  FENNDB_TRY_IO(file.write_at(at, bytes));
  // Success is returned only after this sync, so the caller can then count on the new header being
  // durable.
  FENNDB_TRY_IO(file.sync_data());
  return {};
}

}  // namespace fenndb::engine
