// Lifecycle documents. Whatever parses saves to a text that parses back to
// the same configuration.
#include <cstdlib>

#include "engine/lifecycle_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  auto config = parse_lifecycle_config(fenndb::ByteView(data, size));
  if (!config.ok()) return 0;
  auto back = parse_lifecycle_config(fenndb::as_bytes(encode_lifecycle_config(*config)));
  if (!back.ok() || !(*back == *config)) std::abort();
  return 0;
}
