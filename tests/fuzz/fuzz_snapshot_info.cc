// Snapshot records. A record that decodes encodes again, and that encoding
// decodes to the same record (the metadata text may be laid out otherwise).
#include <cstdlib>

#include "engine/snapshot_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  fenndb::ByteView bytes(data, size);
  for (size_t hash_len : {size_t{32}, size_t{64}}) {
    auto info = decode_snapshot_info(bytes, hash_len);
    if (!info.ok()) continue;
    auto again = encode_snapshot_info(*info, hash_len);
    if (!again.ok()) std::abort();
    auto back = decode_snapshot_info(*again, hash_len);
    if (!back.ok() || !(*back == *info)) std::abort();
  }
  return 0;
}
