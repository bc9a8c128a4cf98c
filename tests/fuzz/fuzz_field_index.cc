// Field index files. One that decodes has fresh buckets and sorted-or-not
// entries as stored; encoding it and decoding again must give it back.
#include <cstdlib>

#include "engine/index_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  auto index = decode_field_index(fenndb::ByteView(data, size), 32);
  if (!index.ok()) return 0;
  if (index->nvt_dirty || index->table.buckets.empty()) std::abort();
  auto again = decode_field_index(encode_field_index(*index, 32), 32);
  if (!again.ok() || again->entries != index->entries || again->values != index->values) std::abort();
  return 0;
}
