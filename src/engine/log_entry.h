// Log entries: a 31-byte fixed header, the entry hash (H bytes), the key and
// the value. The hash names the entry and covers its type, key and stored
// value. Chunk values may be zstd-compressed (compression byte 1).
//
// See FORMAT.md for the layout. Writing and reading entries at file offsets
// is the append writer's work. All functions are pure or read a File the
// caller owns; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/engine_error.h"
#include "engine/format.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// Frozen: stored in every entry.
constexpr uint32_t kEntryMagic = 0x2B6D9C14;
constexpr size_t kEntryFixedSize = 31;
constexpr uint8_t kCompressionNone = 0;
constexpr uint8_t kCompressionZstd = 1;
// zstd level of compressed chunk values.
constexpr int kChunkZstdLevel = 1;
// The largest value an entry may hold, also the most a compressed chunk may
// decompress to.
constexpr uint64_t kMaxEntryValueLength = uint64_t{1} << 30;

// L, the header length with its hash: 63 for 32-byte hashes, 95 for 64-byte.
inline size_t entry_header_length(uint16_t hash_algorithm) {
  return kEntryFixedSize + hash_length(hash_algorithm);
}

struct EntryHeader {
  Bytes hash;             // H bytes
  int64_t timestamp = 0;  // ms since 1970 UTC, strictly increasing in a file
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t total_length = 0;  // header, hash, key and value (a reader accepts more)
  uint16_t hash_algorithm = 1;
  uint8_t compression = kCompressionNone;
  uint8_t entry_type = 0;
  uint8_t entry_version = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;

  bool operator==(const EntryHeader&) const = default;
};

// The fixed part followed by the hash (31 + H bytes; the hash padded with
// zeros or cut to H). `reserved` is always written 0.
Bytes encode_entry_header(const EntryHeader& h);

// Decodes a header at `pos` of `data` and advances `pos` past the hash.
// Checks in order: 31 bytes left (UnexpectedEof), magic (InvalidMagic), entry
// type 1 to 8 (InvalidEntryType), hash algorithm 1 to 5
// (InvalidHashAlgorithm), compression 0 or 1 (CorruptEntry at offset 0,
// "Invalid compression algorithm: 0x{:02X}"), H hash bytes left
// (UnexpectedEof). On UnexpectedEof `pos` is moved to the end of `data`; after
// a check of the fixed part fails it stands after the fixed part.
EngineResult<EntryHeader> decode_entry_header(ByteView data, size_t& pos);

// Where the fixed part holds the entry type.
constexpr size_t kEntryTypeAt = 5;

// Whether the fixed part at `p` (REQUIRES: 31 readable bytes) passes every
// check of decode_entry_fixed_part: magic, entry type, hash algorithm,
// compression. For the paths that read headers in place and only need a yes;
// the decoder uses it too, so the checks stay in one place (a check added
// here needs its own error in the decoder).
inline bool fixed_part_is_valid(const uint8_t* p) {
  return load_le<uint32_t>(p) == kEntryMagic && is_valid_entry_type(p[kEntryTypeAt]) &&
         is_valid_hash_algorithm(load_le<uint16_t>(p + 7)) && p[9] <= kCompressionZstd;
}

// Decodes and checks only the fixed part (the first 31 bytes of `data`, else
// UnexpectedEof): magic, entry type, hash algorithm, compression. The hash is
// left empty.
EngineResult<EntryHeader> decode_entry_fixed_part(ByteView data);

// An entry decoded where it lies in a buffer: key and value point into the
// bytes it was decoded from and live as long as they do.
// The header's hash is left empty there; `hash` points at it.
struct EntryView {
  EntryHeader header;
  ByteView hash;
  ByteView key;
  ByteView value;
};

// CorruptEntry at `offset` when `fixed` (a decoded fixed part) claims a
// total_length shorter than its own header, which could not hold the hash.
EngineResult<void> check_entry_total_length(const EntryHeader& fixed, uint64_t offset);

// Decodes the entry that `bytes` hold whole (exactly its total_length bytes,
// as `fixed`, their decoded fixed part, claims; REQUIRES: total_length is at
// least the header length): the hash, then CorruptEntry at `offset` when the
// key and value do not fit total_length, or with `verify` when the hash does
// not match.
EngineResult<EntryView> decode_entry_in(ByteView bytes, EntryHeader fixed, uint64_t offset,
                                        bool verify);

// The key and value of the entry at the start of `bytes` when `bytes` hold it
// whole and it passes every check of decode_entry_fixed_part,
// check_entry_total_length and decode_entry_in without `verify`; none
// otherwise (damage or a cut-off entry), for the caller to take the path that
// says why. Reads the fixed part in place: no header is built.
struct EntryKeyValue {
  ByteView key;
  ByteView value;
};
std::optional<EntryKeyValue> clean_entry_in(ByteView bytes);

// The same from `file` at `offset`: the fixed part, its checks, then the hash.
// File errors convert as usual (a short file gives UnexpectedEof).
EngineResult<EntryHeader> read_entry_header(File& file, uint64_t offset);

// BLAKE3-256 of the type byte, the key and the value as stored. Any other
// hash algorithm fails with InvalidHashAlgorithm: no other digest is computed.
EngineResult<Bytes> compute_entry_hash(EntryType type, ByteView key, ByteView value,
                                       uint16_t hash_algorithm);

// True when the hash recomputed from the header's type and algorithm equals
// the header's hash.
bool verify_entry_hash(const EntryHeader& h, ByteView key, ByteView value);
// The same from an entry's stored fields, `hash` its H hash bytes, without
// a header built; false for an algorithm the engine does not compute.
bool hash_matches(uint8_t entry_type, uint16_t hash_algorithm, ByteView hash, ByteView key,
                  ByteView value);

// One standard zstd frame written by a streaming encoder, no dictionary.
Result<Bytes, IoError> compress_zstd(ByteView data, int level);
// Decodes every frame of `compressed` to its end; a damaged, truncated or
// trailing-garbage input fails with an IoError of kind InvalidData, and so
// does one whose data would exceed `max_output` bytes ("zstd: decompressed
// data exceeds {} bytes"): a crafted frame cannot make it allocate more.
Result<Bytes, IoError> decompress_zstd(ByteView compressed,
                                       uint64_t max_output = kMaxEntryValueLength);

// The data of a Chunk entry: the value decompressed when its compression
// byte is not 0, else the value as stored. A non-chunk entry fails with
// InvalidInput "Hash {hex} is not a chunk entry"; a value that does not
// decompress fails with IoError carrying the decoder's error.
EngineResult<Bytes> chunk_data_from_entry(ByteView hash, const EntryHeader& h, ByteView value);

}  // namespace fenndb::engine
