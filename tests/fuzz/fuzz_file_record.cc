// File records of either version. A version-1 record that decodes must encode
// back to exactly its input: the form has no slack.
#include <cstdlib>

#include "engine/file_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  fenndb::ByteView bytes(data, size);
  (void)decode_file_record(bytes, 32, 0);
  auto record = decode_file_record(bytes, 32, 1);
  if (record.ok()) {
    auto again = encode_file_record(*record, 32);
    if (!again.ok() || *again != fenndb::Bytes(bytes.begin(), bytes.end())) std::abort();
  }
  return 0;
}
