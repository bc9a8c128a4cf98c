// Value tables and converters: whatever decodes encodes back to the bytes
// it was read from, up to the bytes the decoder ignores.
#include <cstdlib>

#include "engine/nvt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  const fenndb::ByteView bytes(data, size);
  if (auto c = decode_converter(bytes); c.ok()) {
    auto again = decode_converter(c->to_bytes());
    if (!again.ok() || again->to_bytes() != c->to_bytes()) std::abort();
  }
  if (auto t = decode_nvt(bytes); t.ok()) {
    auto again = decode_nvt(encode_nvt(*t));
    if (!again.ok() || again->buckets != t->buckets) std::abort();
  }
  return 0;
}
