// Flat directory contents.
#include "engine/child_entry.h"

// Decodes the input with 32-byte hashes and drops the result, so only a crash fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  (void)decode_dir_entries(fenndb::ByteView(data, size), 32, 0);
  return 0;
}
