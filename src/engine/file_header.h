// The database file header, kept twice: two 256-byte slots at offsets 0 and
// 256. Every header write goes to the slot that is not current, with a higher
// sequence, so a write torn by a crash never destroys the last good header;
// the valid slot with the higher sequence wins when the file is read.
//
// See FORMAT.md for the slot layout. Only the 32-byte hash algorithms fit a
// slot; a slot naming a 64-byte algorithm is refused with
// InvalidHashAlgorithm.
//
// Thread safety: plain functions over a File; the caller serialises writes
// (the append writer holds the engine's writer lock).
#pragma once

#include <array>
#include <cstdint>

#include "engine/engine_error.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// Frozen: stored in every file.
constexpr uint8_t kFileHeaderVersion = 3;
constexpr uint8_t kFileMagic[4] = {'F', 'E', 'N', 'N'};
constexpr size_t kHeaderSlotSize = 256;
constexpr size_t kHeaderCrcOffset = 252;
// kv_block_version written into every header (checked by the key index).
constexpr uint8_t kKvBlockVersion = 1;

using HeaderSlot = std::array<uint8_t, kHeaderSlotSize>;

// The in-memory header. Hashes are H bytes each (H from hash_algorithm).
struct FileHeader {
  uint8_t version = kFileHeaderVersion;
  uint16_t hash_algorithm = 1;
  uint64_t sequence = 0;
  int64_t created_at = 0;  // ms since 1970 UTC, never changed
  int64_t updated_at = 0;  // ms since 1970 UTC, never decreases
  uint64_t kv_block_offset = 0;
  uint64_t kv_block_length = 0;
  uint8_t kv_block_version = kKvBlockVersion;
  std::array<uint64_t, 2> reserved_48 = {0, 0};  // carried unchanged
  uint8_t reserved_64 = 1;                       // carried unchanged
  Bytes head_hash;
  uint64_t entry_count = 0;
  bool expansion_in_progress = false;
  // At 74 + H: the newest entry timestamp this header commits. Every entry
  // with a larger one was written after the last commit, tick or rebuild
  // and never made durable: a rebuild leaves it out. 0 in files from before
  // the mark existed (a rebuild then takes every entry).
  int64_t committed_through = 0;
  // At 82 + H: the sequence of the header write that last set or carried
  // the mark. A mark whose sequence is not the header's own was carried by
  // a writer that does not keep it (an older version) and is not trusted.
  uint64_t committed_sequence = 0;
  uint64_t hot_tail_offset = 0;                   // 0 while no hot tail was written
  uint8_t kv_block_stage = 0;
  uint8_t resize_target = 0;  // 0 when no expansion is pending
  uint8_t file_kind = 0;      // 0 a database; 2 or more a patch export
  Bytes base_version;
  Bytes target_version;

  bool operator==(const FileHeader&) const = default;
};

// Milliseconds since 1970-01-01 UTC by the system clock.
int64_t unix_millis_now();

// A new header for `hash_algorithm` (1 to 5): version 3, sequence 0, both
// times `now_ms`, kv_block_version 1, reserved byte 1, zero hashes of H
// bytes, every other field 0.
FileHeader new_file_header(uint16_t hash_algorithm, int64_t now_ms = unix_millis_now());

// The 256-byte slot, CRC included. Hashes are copied with at most H bytes (a
// shorter one leaves zeros). Nothing is written past the CRC field, so a
// 64-byte algorithm's target_version is cut short (such a slot never decodes).
HeaderSlot encode_file_header(const FileHeader& h);

// Decodes the first 256 bytes. Checks in order: magic (InvalidMagic),
// version 3 (InvalidEntryVersion), CRC (CorruptEntry at offset 0, "file
// header CRC mismatch (stored {:08x}, computed {:08x})"), hash algorithm 1 to
// 5 (InvalidHashAlgorithm), and then a 32-byte hash length
// (InvalidHashAlgorithm). Fewer than 256 bytes: UnexpectedEof.
EngineResult<FileHeader> decode_file_header(ByteView slot);

struct HeaderRead {
  FileHeader header;
  int active_slot = 0;  // 0 or 1
};

// Reads and decodes both slots; the valid one with the greater sequence wins
// (slot 0 on a tie); with both invalid, slot 0's error. A failed read
// (UnexpectedEof for a file shorter than 512 bytes, else IoError) is returned
// at once.
EngineResult<HeaderRead> read_file_header(File& file);

// The first header of a new file: zeroes slot 1, writes `h` with sequence 1
// (set in `h`) into slot 0, syncs. The active slot is then 0.
EngineResult<void> init_file_header(File& file, FileHeader& h);

// Raises h.sequence, syncs (so everything the header points to is durable
// first), writes slot 1 - `active_slot`, syncs again. The caller then makes
// the other slot active. On failure the slot written may be torn; the other
// one is intact. kAlreadyDurable: the caller has just synced everything the
// header points to and written nothing since, so the first sync is skipped.
enum class HeaderPresync : uint8_t { kSync, kAlreadyDurable };
EngineResult<void> write_file_header(File& file, FileHeader& h, int active_slot,
                                     HeaderPresync presync = HeaderPresync::kSync);

}  // namespace fenndb::engine
