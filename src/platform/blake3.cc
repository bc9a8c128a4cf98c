#include "platform/blake3.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>

// The library's own compression of many inputs at once (one to a lane),
// which it exports for its tree hashing. Every block of it is a whole one.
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

// One compression in each of kLanes lanes: a word of every lane side by
// side, so that each step of the rounds is one vector operation.
constexpr size_t kLanes = 16;
using Lanes = uint32_t __attribute__((vector_size(4 * kLanes)));
struct LaneBlock {
  uint32_t cv[8][kLanes] = {};  // in: the chaining values; out: the results
  uint32_t m[16][kLanes] = {};  // the block's words
  uint32_t len[kLanes] = {};
  uint32_t flags[kLanes] = {};
};

constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Built for the widest vectors the machine has; the vectors are passed by
// pointer only, as the clones pass them in different registers.
#if defined(__x86_64__) && defined(__GNUC__)
#define FENNDB_WIDEST_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define FENNDB_WIDEST_VECTORS
#endif
FENNDB_WIDEST_VECTORS void compress_lanes(LaneBlock& b) {
  Lanes m[16];
  Lanes v[16];
  for (size_t w = 0; w < 16; ++w) std::memcpy(&m[w], b.m[w], sizeof(Lanes));
  for (size_t w = 0; w < 8; ++w) std::memcpy(&v[w], b.cv[w], sizeof(Lanes));
  for (size_t w = 0; w < 4; ++w) v[8 + w] = Lanes{} + kIv[w];
  v[12] = Lanes{};  // the chunk counter: every message is chunk 0
  v[13] = Lanes{};
  std::memcpy(&v[14], b.len, sizeof(Lanes));
  std::memcpy(&v[15], b.flags, sizeof(Lanes));
#define FENNDB_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define FENNDB_G(a, c, e, d, x, y)      \
  v[a] = v[a] + v[c] + (x);             \
  v[d] = FENNDB_ROTR(v[d] ^ v[a], 16);  \
  v[e] = v[e] + v[d];                   \
  v[c] = FENNDB_ROTR(v[c] ^ v[e], 12);  \
  v[a] = v[a] + v[c] + (y);             \
  v[d] = FENNDB_ROTR(v[d] ^ v[a], 8);   \
  v[e] = v[e] + v[d];                   \
  v[c] = FENNDB_ROTR(v[c] ^ v[e], 7);
  for (const auto& s : kSchedule) {
    FENNDB_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    FENNDB_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    FENNDB_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    FENNDB_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    FENNDB_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    FENNDB_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    FENNDB_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    FENNDB_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
#undef FENNDB_G
#undef FENNDB_ROTR
  for (size_t w = 0; w < 8; ++w) {
    const Lanes out = v[w] ^ v[w + 8];
    std::memcpy(b.cv[w], &out, sizeof(Lanes));
  }
}

// A message of one chunk is its whole blocks before the last block, then
// the last block (1 to 64 bytes; the empty message is one empty block) as
// the root. The whole blocks of messages with as many of them go through
// the library's lanes together, the last blocks through ours.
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
  // The last blocks, kLanes at a time.
  for (size_t first = 0; first < messages.size(); first += kLanes) {
    const size_t lanes = std::min(kLanes, messages.size() - first);
    LaneBlock block;
    for (size_t l = 0; l < lanes; ++l) {
      const size_t i = first + l;
      const uint8_t* last = stage.data() + at[i] + blocks[i] * kBlock;
      for (size_t w = 0; w < 16; ++w) block.m[w][l] = load_word(last + 4 * w);
      for (size_t w = 0; w < 8; ++w) block.cv[w][l] = blocks[i] == 0 ? kIv[w] : load_word(cvs[i] + 4 * w);
      block.len[l] = static_cast<uint32_t>(length_of(messages[i]) - blocks[i] * kBlock);
      block.flags[l] = kChunkEnd | kRoot | (blocks[i] == 0 ? kChunkStart : 0);
    }
    compress_lanes(block);
    for (size_t l = 0; l < lanes; ++l) {
      for (size_t w = 0; w < 8; ++w) store_word(digests[first + l].data() + 4 * w, block.cv[w][l]);
    }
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
