#include "platform/blake3.h"

#include <blake3.h>

#include <cstring>

// The library's own compressions (of one block, and of many inputs at once,
// one to a lane), which it exports for its tree hashing.
extern "C" void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                                         uint64_t counter, uint8_t flags);
extern "C" void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                                 const uint32_t key[8], uint64_t counter, bool increment_counter,
                                 uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                                 uint8_t* out);

namespace fenndb {

static_assert(sizeof(blake3_hasher) == 1912, "update Blake3::state_ to sizeof(blake3_hasher)");
static_assert(alignof(blake3_hasher) <= 8);

Blake3::Blake3() { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_)); }

Blake3& Blake3::update(ByteView data) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), data.data(), data.size());
  return *this;
}

Hash32 Blake3::finalize() const {
  Hash32 out;
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(), out.size());
  return out;
}

Hash32 blake3(std::initializer_list<ByteView> parts) {
  Blake3 h;
  for (ByteView p : parts) h.update(p);
  return h.finalize();
}

namespace {

constexpr size_t kBlock = 64;
constexpr size_t kChunk = 1024;
constexpr uint8_t kChunkStart = 1;
constexpr uint8_t kChunkEnd = 2;
constexpr uint8_t kRoot = 8;
constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                             0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// Messages staged at once: their bytes fit a small buffer of the thread's.
constexpr size_t kBatch = 64;

uint32_t load_word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_word(uint8_t* p, uint32_t w) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

size_t length_of(const Blake3Message& m) {
  return m.parts[0].size() + m.parts[1].size() + m.parts[2].size();
}

// A message of one chunk is its whole blocks before the last block, then
// the last block (1 to 64 bytes; the empty message is one empty block) as
// the root. The whole blocks of messages with as many of them go through
// the library's lanes together, the last blocks one by one.
void hash_batch(std::span<const Blake3Message> messages, std::span<Hash32> digests) {
  thread_local Bytes stage;
  stage.resize(kBatch * (kChunk + kBlock));
  size_t at[kBatch];
  size_t blocks[kBatch];
  size_t used = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const size_t len = length_of(messages[i]);
    blocks[i] = len == 0 ? 0 : (len - 1) / kBlock;
    at[i] = used;
    uint8_t* to = stage.data() + used;
    for (ByteView part : messages[i].parts) {
      if (!part.empty()) std::memcpy(to, part.data(), part.size());
      to += part.size();
    }
    used += (blocks[i] + 1) * kBlock;
    std::memset(to, 0, stage.data() + used - to);
  }
  uint8_t cvs[kBatch][32];
  const uint8_t* inputs[kBatch];
  size_t which[kBatch];
  for (size_t b = 1; b < kChunk / kBlock; ++b) {
    size_t n = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (blocks[i] != b) continue;
      inputs[n] = stage.data() + at[i];
      which[n++] = i;
    }
    if (n == 0) continue;
    uint8_t out[kBatch][32];
    blake3_hash_many(inputs, n, b, kIv, 0, false, 0, kChunkStart, 0, &out[0][0]);
    for (size_t k = 0; k < n; ++k) std::memcpy(cvs[which[k]], out[k], 32);
  }
  // The last blocks, one at a time.
  for (size_t i = 0; i < messages.size(); ++i) {
    uint32_t cv[8];
    for (size_t w = 0; w < 8; ++w) cv[w] = blocks[i] == 0 ? kIv[w] : load_word(cvs[i] + 4 * w);
    const uint8_t* last = stage.data() + at[i] + blocks[i] * kBlock;
    const auto len = static_cast<uint8_t>(length_of(messages[i]) - blocks[i] * kBlock);
    blake3_compress_in_place(cv, last, len, 0, kChunkEnd | kRoot | (blocks[i] == 0 ? kChunkStart : 0));
    for (size_t w = 0; w < 8; ++w) store_word(digests[i].data() + 4 * w, cv[w]);
  }
}

}  // namespace

void blake3_each(std::span<const Blake3Message> messages, std::span<Hash32> digests) {
  Blake3Message batch[kBatch];
  size_t index[kBatch];
  Hash32 out[kBatch];
  size_t n = 0;
  auto flush = [&] {
    hash_batch(std::span(batch, n), std::span(out, n));
    for (size_t k = 0; k < n; ++k) digests[index[k]] = out[k];
    n = 0;
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const Blake3Message& m = messages[i];
    if (length_of(m) > kChunk) {
      digests[i] = blake3({m.parts[0], m.parts[1], m.parts[2]});
      continue;
    }
    batch[n] = m;
    index[n++] = i;
    if (n == kBatch) flush();
  }
  if (n > 0) flush();
}

}  // namespace fenndb
