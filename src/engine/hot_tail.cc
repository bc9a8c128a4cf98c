// Hot tail grammar (little-endian; H = hash length):
//
//   block  := magic:u32(=0x63E8A5D0) format:u8(=13) one:u8(=1) n:u32 v:u32
//             crc32(bytes 0..13):u32 entry{n} void{v} [ignored]
//   entry  := tag:u8(=1) hash:H type_flags:u8 offset:u64 length:u32
//   void   := tag:u8(=1) offset:u64 size:u32
//
// Record tags are written 1; a block with any other tag is damaged.
#include "engine/hot_tail.h"

#include <zlib.h>

#include <algorithm>

#include "engine/checked_math.h"
#include "engine/log_entry.h"
#include "engine/log_region.h"

namespace fenndb::engine {
namespace {

// The CRC covers bytes 0 to 13: magic 4, format 1, second byte 1 and two counts of 4 each. Its own
// 4 bytes end the 18-byte head.
constexpr size_t kCrcOffset = 14;

struct Head {
  uint32_t entries;
  uint32_t voids;
};

// REQUIRES: kHotTailHeadSize readable bytes at p.
std::optional<Head> check_head(const uint8_t* p) {
  if (load_le<uint32_t>(p) != kHotTailMagic || p[4] != kHotTailFormat || p[5] != 1) {
    return std::nullopt;
  }
  // The counts lie under the CRC, so a damaged count is refused here, before a caller sizes a read
  // or a reservation by it.
  if (load_le<uint32_t>(p + kCrcOffset) != crc_of(p, kCrcOffset)) return std::nullopt;
  return Head{load_le<uint32_t>(p + 6), load_le<uint32_t>(p + 10)};
}

// The counts widen to 64 bits before the products, so even the largest 32-bit counts cannot wrap.
// With H = 32 an entry record takes 46 bytes, so 2 entries and 1 void give 2 x 46 + 13 = 105.
uint64_t body_size(const Head& h, size_t hash_len) {
  return uint64_t{h.entries} * hot_tail_entry_record_size(hash_len) +
         uint64_t{h.voids} * kHotTailVoidRecordSize;
}

// The head and the records of `n` entries, entry(i) -> {key, type_flags,
// offset, length}, and of `voids`.
template <class EntryAt>
Bytes encode_block(size_t n, EntryAt entry, std::span<const Void> voids, size_t hash_len) {
  const size_t record = hot_tail_entry_record_size(hash_len);
  Bytes out(kHotTailHeadSize + n * record + voids.size() * kHotTailVoidRecordSize);
  uint8_t* p = out.data();
  store_le<uint32_t>(p, kHotTailMagic);
  p[4] = kHotTailFormat;
  p[5] = 1;
  store_le<uint32_t>(p + 6, static_cast<uint32_t>(n));
  store_le<uint32_t>(p + 10, static_cast<uint32_t>(voids.size()));
  store_le<uint32_t>(p + kCrcOffset, crc_of(p, kCrcOffset));
  p += kHotTailHeadSize;
  for (size_t i = 0; i < n; ++i) {
    const auto [key, type_flags, offset, length] = entry(i);
    p[0] = 1;
    // The key cut or padded with zeros (the buffer is zeroed) to H bytes.
    std::copy_n(key.begin(), std::min(key.size(), hash_len), p + 1);
    // Field positions follow H: for H = 32 the flags are at 33, the log offset at 34 and the
    // length at 42, which ends the record at 46.
    p[1 + hash_len] = type_flags;
    store_le<uint64_t>(p + 2 + hash_len, offset);
    store_le<uint32_t>(p + 10 + hash_len, length);
    p += record;
  }
  for (const Void& v : voids) {
    p[0] = 1;
    store_le<uint64_t>(p + 1, v.offset);
    store_le<uint32_t>(p + 9, v.size);
    p += kHotTailVoidRecordSize;
  }
  return out;
}

// encode_block unpacks this by position, so the field order must match its binding. The key is a
// view: its bytes must stay in place until the record is copied.
struct EntryFields {
  ByteView key;
  uint8_t type_flags;
  uint64_t offset;
  uint32_t length;
};

}  // namespace

Bytes encode_hot_tail(const HotTail& t, size_t hash_len) {
  return encode_block(
      t.entries.size(),
      [&](size_t i) {
        const KvEntry& e = t.entries[i];
        return EntryFields{e.key, e.type_flags, e.offset, e.length};
      },
      t.voids, hash_len);
}

Bytes encode_hot_tail(const KvHotBuffer& hot, std::span<const Void> voids, size_t hash_len) {
  return encode_block(
      hot.size(),
      [&](size_t i) {
        const KvPlace at = hot.place(i);
        return EntryFields{hot.key(i), at.type_flags, at.offset, at.length};
      },
      voids, hash_len);
}

std::optional<HotTail> decode_hot_tail(ByteView data, size_t hash_len) {
  if (data.size() < kHotTailHeadSize) return std::nullopt;
  auto head = check_head(data.data());
  // The subtraction cannot wrap, as a block shorter than the head has already returned. A body
  // that is too short must fail here, because the loops below read without bounds checks of their
  // own.
  if (!head || data.size() - kHotTailHeadSize < body_size(*head, hash_len)) return std::nullopt;

  HotTail t;
  t.entries.reserve(head->entries);  // bounded by the length check above
  t.voids.reserve(head->voids);
  const uint8_t* p = data.data() + kHotTailHeadSize;
  for (uint32_t i = 0; i < head->entries; ++i) {
    // One wrong tag drops the whole block, including the records already decoded, so a caller
    // never gets a partial list.
    if (p[0] != 1) return std::nullopt;
    KvEntry e;
    e.key.assign(p + 1, p + 1 + hash_len);
    e.type_flags = p[1 + hash_len];
    e.offset = load_le<uint64_t>(p + 2 + hash_len);
    e.length = load_le<uint32_t>(p + 10 + hash_len);
    t.entries.push_back(std::move(e));
    p += hot_tail_entry_record_size(hash_len);
  }
  for (uint32_t i = 0; i < head->voids; ++i) {
    if (p[0] != 1) return std::nullopt;
    t.voids.push_back(Void{load_le<uint64_t>(p + 1), load_le<uint32_t>(p + 9)});
    p += kHotTailVoidRecordSize;
  }
  return t;
}

EngineResult<uint64_t> write_hot_tail(File& file, uint64_t offset, const HotTail& t,
                                      size_t hash_len) {
  Bytes block = encode_hot_tail(t, hash_len);
  FENNDB_TRY_IO(file.write_at(offset, block));
  return offset + block.size();
}

EngineResult<uint64_t> write_hot_tail(File& file, uint64_t offset, const KvHotBuffer& hot,
                                      std::span<const Void> voids, size_t hash_len) {
  Bytes block = encode_hot_tail(hot, voids, hash_len);
  FENNDB_TRY_IO(file.write_at(offset, block));
  return offset + block.size();
}

// Reads twice: the fixed head first, whose counts give the body's size, then the body.
// decode_hot_tail checks the joined block again, now with the tags.
std::optional<HotTail> read_hot_tail(File& file, uint64_t offset, size_t hash_len) {
  uint8_t head_bytes[kHotTailHeadSize];
  if (!file.read_exact_at(offset, head_bytes).ok()) return std::nullopt;
  auto head = check_head(head_bytes);
  if (!head) return std::nullopt;
  const uint64_t body = body_size(*head, hash_len);
  auto size = file.size();
  // The order matters: an offset past the end of the file must be caught before the subtraction,
  // which would otherwise wrap to a huge value.
  if (!size.ok() || *size < offset || *size - offset < kHotTailHeadSize + body) {
    return std::nullopt;  // the counts promise more than the file holds
  }
  Bytes block(head_bytes, head_bytes + kHotTailHeadSize);
  block.resize(kHotTailHeadSize + body);
  if (!file.read_exact_at(offset + kHotTailHeadSize,
                          std::span<uint8_t>(block).subspan(kHotTailHeadSize))
           .ok()) {
    return std::nullopt;
  }
  return decode_hot_tail(block, hash_len);
}

bool hot_tail_proven(File& file, uint64_t offset, const HotTail& t, size_t hash_len,
                     uint64_t wal_start) {
  auto size = file.size();
  const uint64_t block =
      kHotTailHeadSize + body_size(Head{static_cast<uint32_t>(t.entries.size()),
                                        static_cast<uint32_t>(t.voids.size())},
                                   hash_len);
  // Equality, where read_hot_tail asks only for a minimum: a single byte after the block is enough
  // to refuse it.
  if (!size.ok() || *size != offset + block) return false;
  Bytes key;
  for (const KvEntry& e : t.entries) {
    // Comes before the deleted test, so even a deleted entry must name a range inside the log.
    if (!in_log_region(e.offset, e.length, wal_start, offset)) return false;
    // A deleted entry's bytes may since have been reused.
    if (e.deleted()) continue;
    auto h = read_entry_header(file, e.offset);
    if (!h.ok() || h->total_length != e.length) return false;
    // The key starts right after the header, whose length depends on the hash algorithm the entry
    // itself names, not on hash_len.
    const uint64_t key_at = e.offset + entry_header_length(h->hash_algorithm);
    if (uint64_t{h->key_length} > e.length) return false;
    // Repeats the cut and padding of encode_block: for H = 32 a 40-byte key is compared by its
    // first 32 bytes, a 20-byte key with 12 zeros after it.
    key.assign(std::min<size_t>(h->key_length, hash_len), 0);
    if (!key.empty() && !file.read_exact_at(key_at, key).ok()) return false;
    key.resize(hash_len, 0);
    if (key != e.key) return false;
  }
  return true;
}

}  // namespace fenndb::engine
