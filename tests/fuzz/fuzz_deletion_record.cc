// Deletion records. A record that decodes encodes back to exactly the bytes
// it was read from (trailing bytes are ignored by the reader).
#include <cstdlib>

#include "engine/deletion_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  fenndb::ByteView bytes(data, size);
  auto record = decode_deletion_record(bytes, kDeletionRecordVersion);
  if (!record.ok()) return 0;
  auto again = encode_deletion_record(*record);
  if (!again.ok() || again->size() > size) std::abort();
  if (!std::equal(again->begin(), again->end(), bytes.begin())) std::abort();
  return 0;
}
