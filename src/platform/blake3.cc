#include "platform/blake3.h"

#include <blake3.h>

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

}  // namespace fenndb
