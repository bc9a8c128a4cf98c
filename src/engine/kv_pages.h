// Bucket pages of the KV block: encode, validate, decode and search one page,
// and the in-memory upsert that builds a page's slot list.
//
// Pages are plain byte buffers of P = kv_page_size(H) bytes as read from or
// written to the file; every function takes H from the caller. Errors are
// CorruptEntry at offset 0 with the texts documented on validate_page.
// Thread safety: free functions over caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_records.h"
#include "engine/kv_stages.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: first four bytes of every non-empty page.
constexpr uint32_t kKvPageMagic = 0x5C1F3A77;

// What validate_page found: an empty page (magic and slot count both zero),
// or a well-formed page of `slot_count` slots.
struct PageVerdict {
  bool empty = false;
  size_t slot_count = 0;
  bool operator==(const PageVerdict&) const = default;
};

// The P bytes of a page holding `entries` in order, CRC included. A key
// shorter than H is zero-filled, a longer one cut to H bytes.
// REQUIRES: entries.size() <= kKvPageSlots (page_upsert never builds more);
// entries past the 32nd are not written.
Bytes encode_page(std::span<const KvEntry> entries, size_t hash_len);

// encode_page in place, for a caller that lays pages out where they go:
// put_page_slot writes slot `i` (i < 32) of `page` (P bytes), seal_page then
// makes the page hold exactly slots [0, count): the zero fill after them,
// the magic, the slot count and the CRC. The bytes are encode_page's.
void put_page_slot(std::span<uint8_t> page, size_t i, const KvEntry& entry, size_t hash_len);
// The same from a record's fields.
void put_page_slot(std::span<uint8_t> page, size_t i, ByteView key, uint8_t type_flags,
                   uint64_t offset, uint32_t length, size_t hash_len);
void seal_page(std::span<uint8_t> page, size_t count, size_t hash_len);

// Checks, in order, with the first failure returned:
//   fewer than 10 bytes        "Page data too short for header"
//   magic 0, slot count 0      empty page (nothing else is examined)
//   other magic                "page magic mismatch (got 0x%08x, expected 0x5c1f3a77)"
//   CRC                        "page CRC mismatch (stored %08x, computed %08x)"
//   slot count above 32        "Page entry count {n} exceeds maximum 32"
//   slots past the buffer      "Page data too short: need {} bytes for {} entries, got {}"
// The CRC covers the whole buffer with bytes 4 to 7 read as zero.
EngineResult<PageVerdict> validate_page(ByteView page, size_t hash_len);

// The page's entries in slot order, each key exactly H bytes; empty for an
// empty page.
EngineResult<std::vector<KvEntry>> decode_page(ByteView page, size_t hash_len);

// The slot whose key equals `key`. Empty when no slot matches, when `key` is
// not H bytes long, or when the slot is a tombstone and `include_deleted` is
// false.
EngineResult<std::optional<KvEntry>> find_in_page(ByteView page, size_t hash_len, ByteView key,
                                                  bool include_deleted);

// find_in_page for a page that validate_page accepted with `slot_count`
// slots; nothing is checked again.
std::optional<KvEntry> find_in_checked_page(ByteView page, size_t slot_count, size_t hash_len,
                                            ByteView key, bool include_deleted);
// The same without a copy of the key.
std::optional<KvPlace> find_place_in_checked_page(ByteView page, size_t slot_count,
                                                 size_t hash_len, ByteView key,
                                                 bool include_deleted);

// Slot `i` of a page that validate_page accepted, read in place: its key
// points into the page.
struct KvSlotView {
  ByteView key;
  uint8_t type_flags = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};
// REQUIRES: i below the slot count validate_page found.
KvSlotView checked_slot(ByteView page, size_t i, size_t hash_len);

// Puts `entry` into a page's slot list: replaces the entry of the same key in
// place, else appends while the list holds fewer than 32. Returns false, with
// the list unchanged, when the list is full and the key is new.
bool page_upsert(std::vector<KvEntry>& entries, const KvEntry& entry);

}  // namespace fenndb::engine
