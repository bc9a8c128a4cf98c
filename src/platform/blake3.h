// BLAKE3-256, the content hash of engine entries and sync chunks.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/bytes.h"

namespace fenndb {

using Hash32 = std::array<uint8_t, 32>;

// Incremental hasher. Not thread-safe; cheap to create.
class Blake3 {
 public:
  Blake3();
  Blake3& update(ByteView data);
  Blake3& update(std::string_view text) { return update(as_bytes(text)); }
  Hash32 finalize() const;

 private:
  alignas(8) uint8_t state_[1912];  // sizeof(blake3_hasher), checked in blake3.cc
};

// Digest of the concatenation of `parts`.
Hash32 blake3(std::initializer_list<ByteView> parts);
inline Hash32 blake3(ByteView data) { return blake3({data}); }

// A message of blake3_each: the concatenation of its parts.
struct Blake3Message {
  ByteView parts[3];
};

// digests[i] := the digest of messages[i], for i < messages.size() (digests
// holds at least as many). The whole blocks of messages of at most 1024
// bytes are compressed many at once, one to a SIMD lane; their last blocks
// and longer messages one by one.
void blake3_each(std::span<const Blake3Message> messages, std::span<Hash32> digests);

}  // namespace fenndb
