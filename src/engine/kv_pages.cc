// Bucket page, P = 10 + 32 * (H + 13) bytes, little-endian:
//
//   page  := magic:u32 crc:u32 count:u16 slot{count} zero-fill
//   slot  := hash:H type_flags:u8 offset:u64 length:u32
//   magic := 0x5C1F3A77
//   crc   := CRC-32 (IEEE) of the whole page with the crc field read as zero
//
// A page with magic 0 and count 0 (an all-zero page) is empty; its CRC field
// is not checked.
#include "engine/kv_pages.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace fenndb::engine {

namespace {

constexpr size_t kMagicAt = 0;
constexpr size_t kCrcAt = 4;
constexpr size_t kCountAt = 8;

EngineError page_error(std::string reason) {
  return EngineError::corrupt_entry(0, std::move(reason));
}

// The largest page there is (H = 64).
constexpr size_t kMaxPageSize = kv_page_size(64);
constexpr uint8_t kZeros[kMaxPageSize] = {};

// The CRC of the zero fill after `count` slots of a page of H-byte hashes
// (H 32 or 64), and zlib's operator that appends it: most of a page is that
// fill, which then need not be run through the CRC byte by byte.
struct ZeroRun {
  uLong crc = 0;
  uLong op = 0;
};
const ZeroRun& zero_run(size_t hash_len, size_t count) {
  using Table = std::array<std::array<ZeroRun, kKvPageSlots + 1>, 2>;
  static const Table table = [] {
    Table t;
    for (size_t k = 0; k < 2; ++k) {
      const size_t h = k == 0 ? 32 : 64;
      for (size_t c = 0; c <= kKvPageSlots; ++c) {
        const size_t n = kv_page_size(h) - kKvPageHeaderSize - c * kv_slot_size(h);
        t[k][c].crc = crc32(crc32(0L, Z_NULL, 0), kZeros, static_cast<uInt>(n));
        t[k][c].op = crc32_combine_gen(static_cast<z_off_t>(n));
      }
    }
    return t;
  }();
  return table[hash_len == 64 ? 1 : 0][count];
}

// The slot count of `page` when every byte after its slots is zero fill.
std::optional<size_t> zero_filled_count(ByteView page, size_t hash_len) {
  if ((hash_len != 32 && hash_len != 64) || page.size() != kv_page_size(hash_len))
    return std::nullopt;
  const size_t count = load_le<uint16_t>(page.data() + kCountAt);
  if (count > kKvPageSlots) return std::nullopt;
  const size_t used = kKvPageHeaderSize + count * kv_slot_size(hash_len);
  if (std::memcmp(page.data() + used, kZeros, page.size() - used) != 0) return std::nullopt;
  return count;
}

// The CRC of `page` whose bytes after its first `count` slots are zero fill
// when `count` is set; over every byte otherwise.
uint32_t page_crc_of(ByteView page, size_t hash_len, std::optional<size_t> count) {
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  const size_t end = count ? kKvPageHeaderSize + *count * kv_slot_size(hash_len) : page.size();
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, page.data(), kCrcAt);
  crc = crc32(crc, kZero, sizeof(kZero));
  crc = crc32(crc, page.data() + kCountAt, static_cast<uInt>(end - kCountAt));
  if (end < page.size()) {
    const ZeroRun& z = zero_run(hash_len, *count);
    crc = crc32_combine_op(crc, z.crc, z.op);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t page_crc(ByteView page, size_t hash_len) {
  return page_crc_of(page, hash_len, zero_filled_count(page, hash_len));
}

KvEntry read_slot(const uint8_t* slot, size_t hash_len) {
  KvEntry e;
  e.key.assign(slot, slot + hash_len);
  e.type_flags = slot[hash_len];
  e.offset = load_le<uint64_t>(slot + hash_len + 1);
  e.length = load_le<uint32_t>(slot + hash_len + 9);
  return e;
}

const uint8_t* slot_at(ByteView page, size_t i, size_t hash_len) {
  return page.data() + kKvPageHeaderSize + i * kv_slot_size(hash_len);
}

}  // namespace

void put_page_slot(std::span<uint8_t> page, size_t i, const KvEntry& e, size_t hash_len) {
  put_page_slot(page, i, e.key, e.type_flags, e.offset, e.length, hash_len);
}

void put_page_slot(std::span<uint8_t> page, size_t i, ByteView key, uint8_t type_flags,
                   uint64_t offset, uint32_t length, size_t hash_len) {
  uint8_t* slot = page.data() + kKvPageHeaderSize + i * kv_slot_size(hash_len);
  const size_t copied = std::min(key.size(), hash_len);
  std::copy_n(key.begin(), copied, slot);
  std::fill(slot + copied, slot + hash_len, uint8_t{0});
  slot[hash_len] = type_flags;
  store_le<uint64_t>(slot + hash_len + 1, offset);
  store_le<uint32_t>(slot + hash_len + 9, length);
}

void seal_page(std::span<uint8_t> page, size_t count, size_t hash_len) {
  const size_t used = kKvPageHeaderSize + count * kv_slot_size(hash_len);
  std::fill(page.begin() + static_cast<std::ptrdiff_t>(used), page.end(), uint8_t{0});
  store_le<uint32_t>(page.data() + kMagicAt, kKvPageMagic);
  store_le<uint32_t>(page.data() + kCrcAt, 0);
  store_le<uint16_t>(page.data() + kCountAt, static_cast<uint16_t>(count));
  // Zero filled just now: no need to look.
  const bool fill_known = (hash_len == 32 || hash_len == 64) && page.size() == kv_page_size(hash_len);
  store_le<uint32_t>(page.data() + kCrcAt,
                     fill_known ? page_crc_of(page, hash_len, count) : page_crc(page, hash_len));
}

Bytes encode_page(std::span<const KvEntry> entries, size_t hash_len) {
  const size_t n = std::min(entries.size(), kKvPageSlots);
  Bytes page(kv_page_size(hash_len));
  for (size_t i = 0; i < n; ++i) put_page_slot(page, i, entries[i], hash_len);
  seal_page(page, n, hash_len);
  return page;
}

EngineResult<PageVerdict> validate_page(ByteView page, size_t hash_len) {
  if (page.size() < kKvPageHeaderSize) return page_error("Page data too short for header");
  const uint32_t magic = load_le<uint32_t>(page.data() + kMagicAt);
  const uint16_t count = load_le<uint16_t>(page.data() + kCountAt);
  if (magic == 0 && count == 0) return PageVerdict{true, 0};
  if (magic != kKvPageMagic) {
    return page_error(
        fmt::format("page magic mismatch (got 0x{:08x}, expected 0x{:08x})", magic, kKvPageMagic));
  }
  const uint32_t stored = load_le<uint32_t>(page.data() + kCrcAt);
  const uint32_t computed = page_crc(page, hash_len);
  if (stored != computed) {
    return page_error(
        fmt::format("page CRC mismatch (stored {:08x}, computed {:08x})", stored, computed));
  }
  if (count > kKvPageSlots) {
    return page_error(fmt::format("Page entry count {} exceeds maximum {}", count, kKvPageSlots));
  }
  const size_t need = count * kv_slot_size(hash_len) + kKvPageHeaderSize;
  if (page.size() < need) {
    return page_error(fmt::format("Page data too short: need {} bytes for {} entries, got {}", need,
                                  count, page.size()));
  }
  return PageVerdict{false, count};
}

EngineResult<std::vector<KvEntry>> decode_page(ByteView page, size_t hash_len) {
  PageVerdict v = FENNDB_TRY(validate_page(page, hash_len));
  std::vector<KvEntry> out;
  out.reserve(v.slot_count);
  for (size_t i = 0; i < v.slot_count; ++i)
    out.push_back(read_slot(slot_at(page, i, hash_len), hash_len));
  return out;
}

EngineResult<std::optional<KvEntry>> find_in_page(ByteView page, size_t hash_len, ByteView key,
                                                  bool include_deleted) {
  PageVerdict v = FENNDB_TRY(validate_page(page, hash_len));
  return find_in_checked_page(page, v.slot_count, hash_len, key, include_deleted);
}

std::optional<KvPlace> find_place_in_checked_page(ByteView page, size_t slot_count,
                                                 size_t hash_len, ByteView key,
                                                 bool include_deleted) {
  if (key.size() != hash_len) return std::nullopt;
  // The page is rarely in the cache: every line of its slots is asked for
  // at once, so the scan waits for memory about once rather than per slot.
  const size_t used = std::min(page.size(), kKvPageHeaderSize + slot_count * kv_slot_size(hash_len));
  for (size_t at = 0; at < used; at += 64) __builtin_prefetch(page.data() + at);
  const uint64_t head = load_le<uint64_t>(key.data());  // H is at least 32
  for (size_t i = 0; i < slot_count; ++i) {
    const uint8_t* slot = slot_at(page, i, hash_len);
    if (load_le<uint64_t>(slot) != head || !std::equal(key.begin(), key.end(), slot)) continue;
    const KvPlace place{load_le<uint64_t>(slot + hash_len + 1),
                        load_le<uint32_t>(slot + hash_len + 9), slot[hash_len]};
    if (place.deleted() && !include_deleted) return std::nullopt;
    return place;
  }
  return std::nullopt;
}

std::optional<KvEntry> find_in_checked_page(ByteView page, size_t slot_count, size_t hash_len,
                                            ByteView key, bool include_deleted) {
  const std::optional<KvPlace> place =
      find_place_in_checked_page(page, slot_count, hash_len, key, include_deleted);
  if (!place) return std::nullopt;
  // The slot's key is the one searched for, H bytes long.
  return KvEntry{Bytes(key.begin(), key.end()), place->offset, place->length, place->type_flags};
}

KvSlotView checked_slot(ByteView page, size_t i, size_t hash_len) {
  const uint8_t* slot = slot_at(page, i, hash_len);
  return KvSlotView{ByteView(slot, hash_len), slot[hash_len], load_le<uint64_t>(slot + hash_len + 1),
                    load_le<uint32_t>(slot + hash_len + 9)};
}

bool page_upsert(std::vector<KvEntry>& entries, const KvEntry& entry) {
  for (KvEntry& e : entries) {
    if (e.key == entry.key) {
      e = entry;
      return true;
    }
  }
  if (entries.size() >= kKvPageSlots) return false;
  entries.push_back(entry);
  return true;
}

}  // namespace fenndb::engine
