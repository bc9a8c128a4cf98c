// Bucket pages as read back from a damaged KV block.
#include "engine/kv_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  fenndb::ByteView page(data, size);
  for (size_t h : {size_t{32}, size_t{64}}) {
    auto entries = decode_page(page, h);
    if (entries.ok() && !entries->empty()) (void)find_in_page(page, h, entries->back().key, false);
  }
  return 0;
}
