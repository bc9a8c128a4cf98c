// Field index files. One that decodes has fresh buckets; encoding it and
// decoding that again gives the same bytes (compared as bytes: a stored
// scalar may be NaN).
#include <cstdlib>

#include "engine/index_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  auto index = decode_field_index(fenndb::ByteView(data, size), 32);
  if (!index.ok()) return 0;
  if (index->nvt_dirty || index->table.buckets.empty()) std::abort();
  const fenndb::Bytes bytes = encode_field_index(*index, 32);
  auto again = decode_field_index(bytes, 32);
  if (!again.ok() || encode_field_index(*again, 32) != bytes) std::abort();
  return 0;
}
