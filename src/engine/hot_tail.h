// The hot tail: one block at the end of the log holding the key index's hot
// buffer (KvEntry records not yet in bucket pages) and its pending voids. A
// clean open reads it back instead of scanning the log; when it is missing or
// damaged the open path rebuilds the index, so every problem reading it gives
// none rather than an error.
//
// See FORMAT.md for the layout. Only the first 14 bytes carry a CRC; record
// tags are checked when read, and a clean open proves the rest with
// hot_tail_proven. Plain functions; the caller serialises writes to the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_records.h"
#include "engine/kv_hot_buffer.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// Frozen: stored in every hot tail block.
constexpr uint32_t kHotTailMagic = 0x63E8A5D0;
constexpr uint8_t kHotTailFormat = 13;
constexpr size_t kHotTailHeadSize = 18;
constexpr size_t kHotTailVoidRecordSize = 13;
inline size_t hot_tail_entry_record_size(size_t hash_len) { return hash_len + 14; }

struct HotTail {
  std::vector<KvEntry> entries;
  std::vector<Void> voids;
  bool operator==(const HotTail&) const = default;
};

// 18 + n x (H + 14) + 13 x v bytes. Each entry's key is padded with zeros or
// cut to H bytes.
Bytes encode_hot_tail(const HotTail& t, size_t hash_len);

// None when the block is short, its magic, format byte, second byte or CRC
// is wrong, a record's tag is not 1, or its counts promise more bytes than
// it has. Bytes after the last record are ignored.
std::optional<HotTail> decode_hot_tail(ByteView data, size_t hash_len);

// The block of HotTail{hot.entries(), voids}, encoded straight from the
// buffer's records.
Bytes encode_hot_tail(const KvHotBuffer& hot, std::span<const Void> voids, size_t hash_len);

// Writes the block at `offset`; returns the offset just after it. Neither
// syncs nor sets the file length.
EngineResult<uint64_t> write_hot_tail(File& file, uint64_t offset, const HotTail& t,
                                      size_t hash_len);
// The same for the block of `hot` and `voids`.
EngineResult<uint64_t> write_hot_tail(File& file, uint64_t offset, const KvHotBuffer& hot,
                                      std::span<const Void> voids, size_t hash_len);

// Reads the 18-byte head, checks it, then reads the records. Any read failure
// or failed check gives none; no memory is reserved for records the file
// does not hold.
std::optional<HotTail> read_hot_tail(File& file, uint64_t offset, size_t hash_len);

// Whether `t`, read at `offset`, is provably the block last written there:
// the file ends exactly after it, and every entry record lies in the log
// [wal_start, offset) and, unless marked deleted (its bytes may have been
// reused), names an entry whose header decodes with the record's length and
// whose key (cut or padded to H bytes) is the record's. Only the head
// carries a CRC: a power cut that kept the later pages of an append over
// the block but not its first page leaves that head over other bytes.
bool hot_tail_proven(File& file, uint64_t offset, const HotTail& t, size_t hash_len,
                     uint64_t wal_start);

}  // namespace fenndb::engine
