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

#include "engine/log_entry.h"
#include "engine/log_region.h"

namespace fenndb::engine {
namespace {

constexpr size_t kCrcOffset = 14;

struct Head {
  uint32_t entries;
  uint32_t voids;
};

uint32_t crc_of(const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(n)));
}

// REQUIRES: kHotTailHeadSize readable bytes at p.
std::optional<Head> check_head(const uint8_t* p) {
  if (load_le<uint32_t>(p) != kHotTailMagic || p[4] != kHotTailFormat || p[5] != 1) {
    return std::nullopt;
  }
  if (load_le<uint32_t>(p + kCrcOffset) != crc_of(p, kCrcOffset)) return std::nullopt;
  return Head{load_le<uint32_t>(p + 6), load_le<uint32_t>(p + 10)};
}

uint64_t body_size(const Head& h, size_t hash_len) {
  return uint64_t{h.entries} * hot_tail_entry_record_size(hash_len) +
         uint64_t{h.voids} * kHotTailVoidRecordSize;
}

}  // namespace

Bytes encode_hot_tail(const HotTail& t, size_t hash_len) {
  Bytes out;
  out.reserve(kHotTailHeadSize + t.entries.size() * hot_tail_entry_record_size(hash_len) +
              t.voids.size() * kHotTailVoidRecordSize);
  put_le<uint32_t>(out, kHotTailMagic);
  out.push_back(kHotTailFormat);
  out.push_back(1);
  put_le<uint32_t>(out, static_cast<uint32_t>(t.entries.size()));
  put_le<uint32_t>(out, static_cast<uint32_t>(t.voids.size()));
  put_le<uint32_t>(out, crc_of(out.data(), kCrcOffset));
  for (const KvEntry& e : t.entries) {
    out.push_back(1);
    size_t n = std::min(e.key.size(), hash_len);
    out.insert(out.end(), e.key.begin(), e.key.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), hash_len - n, 0);
    out.push_back(e.type_flags);
    put_le<uint64_t>(out, e.offset);
    put_le<uint32_t>(out, e.length);
  }
  for (const Void& v : t.voids) {
    out.push_back(1);
    put_le<uint64_t>(out, v.offset);
    put_le<uint32_t>(out, v.size);
  }
  return out;
}

std::optional<HotTail> decode_hot_tail(ByteView data, size_t hash_len) {
  if (data.size() < kHotTailHeadSize) return std::nullopt;
  auto head = check_head(data.data());
  if (!head || data.size() - kHotTailHeadSize < body_size(*head, hash_len)) return std::nullopt;

  HotTail t;
  t.entries.reserve(head->entries);  // bounded by the length check above
  t.voids.reserve(head->voids);
  const uint8_t* p = data.data() + kHotTailHeadSize;
  for (uint32_t i = 0; i < head->entries; ++i) {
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

std::optional<HotTail> read_hot_tail(File& file, uint64_t offset, size_t hash_len) {
  uint8_t head_bytes[kHotTailHeadSize];
  if (!file.read_exact_at(offset, head_bytes).ok()) return std::nullopt;
  auto head = check_head(head_bytes);
  if (!head) return std::nullopt;
  const uint64_t body = body_size(*head, hash_len);
  auto size = file.size();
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
  if (!size.ok() || *size != offset + encode_hot_tail(t, hash_len).size()) return false;
  Bytes key;
  for (const KvEntry& e : t.entries) {
    if (!in_log_region(e.offset, e.length, wal_start, offset)) return false;
    // A deleted entry's bytes may since have been reused.
    if (e.deleted()) continue;
    auto h = read_entry_header(file, e.offset);
    if (!h.ok() || h->total_length != e.length) return false;
    const uint64_t key_at = e.offset + entry_header_length(h->hash_algorithm);
    if (uint64_t{h->key_length} > e.length) return false;
    key.assign(std::min<size_t>(h->key_length, hash_len), 0);
    if (!key.empty() && !file.read_exact_at(key_at, key).ok()) return false;
    key.resize(hash_len, 0);
    if (key != e.key) return false;
  }
  return true;
}

}  // namespace fenndb::engine
