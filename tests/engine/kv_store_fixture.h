// Shared helpers of the key index tests: keys placed in chosen buckets, and a
// stage-0 store over an in-memory file laid out as a new database
// (KV block at 512, log and hot tail from 66,048).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "engine/disk_kv_store.h"
#include "engine/hot_tail.h"
#include "platform/blake3.h"
#include "test_util/mem_file.h"

namespace fenndb::engine {

inline void PrintTo(const KvEntry& e, std::ostream* os) {
  *os << "{" << to_hex(e.key).substr(0, 16) << ".. @" << e.offset << "+" << e.length << " 0x"
      << std::hex << int{e.type_flags} << std::dec << "}";
}

constexpr uint64_t kBlockAt = 512;
constexpr uint64_t kLogAt = 66048;  // wal_start of a stage-0 block at 512
constexpr uint64_t kStage0Buckets = 45;

// A 32-byte key in `bucket` of `buckets`: its leading 8 bytes sit in the
// middle of the bucket's range; `n` varies the key within it.
inline Bytes key_in_bucket(uint64_t bucket, uint64_t buckets, uint32_t n) {
  double mid = (static_cast<double>(bucket) + 0.5) / static_cast<double>(buckets);
  uint64_t lead = static_cast<uint64_t>(mid * 0x1p64);
  Bytes k(32, 0);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(lead >> (56 - 8 * i));
  store_le<uint32_t>(k.data() + 8, n);
  return k;
}

// A uniformly spread 32-byte key.
inline Bytes spread_key(uint64_t n) {
  uint8_t raw[8];
  store_le<uint64_t>(raw, n);
  Hash32 h = blake3(ByteView(raw, 8));
  return Bytes(h.begin(), h.end());
}

inline KvEntry kv(Bytes key, uint64_t offset, uint32_t length = 100, uint8_t flags = 1) {
  return KvEntry{std::move(key), offset, length, flags};
}

inline KvStoreLayout stage0_layout(uint64_t hot_tail_offset = kLogAt) {
  return KvStoreLayout{1, kBlockAt, hot_tail_offset, 0};
}

class KvStoreTest : public ::testing::Test {
 protected:
  // A fresh store whose hot tail goes to `hot_tail_offset`.
  std::unique_ptr<DiskKVStore> create(uint64_t hot_tail_offset = kLogAt) {
    auto s =
        DiskKVStore::create(std::make_unique<test::MemFile>(file_), stage0_layout(hot_tail_offset));
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }

  // Opens the bytes of `data` as the engine does: the hot tail read back at
  // `hot_tail_offset`.
  static std::unique_ptr<DiskKVStore> open_copy(const Bytes& data, uint64_t hot_tail_offset) {
    auto state = std::make_shared<test::MemFileState>();
    state->data = data;
    test::MemFile reader(state);
    auto tail = read_hot_tail(reader, hot_tail_offset, 32);
    EXPECT_TRUE(tail.has_value());
    auto s = DiskKVStore::open(std::make_unique<test::MemFile>(state),
                               stage0_layout(hot_tail_offset), tail.value_or(HotTail{}), 1);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }

  Bytes page_on_disk(uint64_t bucket) const {
    auto at = file_->data.begin() + static_cast<std::ptrdiff_t>(kBlockAt + bucket * 1450);
    return Bytes(at, at + 1450);
  }

  std::shared_ptr<test::MemFileState> file_ = std::make_shared<test::MemFileState>();
};

}  // namespace fenndb::engine
